// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh directory under the system temp dir, removed with its contents on destruction.
// Shared by every harness and test that needs a private place for files.
#pragma once

#include <filesystem>
#include <string>

namespace vocette::test {

class ScratchDir {
 public:
  // Named `prefix`-XXXXXX. When it cannot be made, path() is empty and error() says why.
  explicit ScratchDir(const std::string& prefix = "vocette-test");
  ~ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool made() const noexcept { return !path_.empty(); }
  const std::string& error() const noexcept { return error_; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
  std::string error_;
};

}  // namespace vocette::test
