// SPDX-License-Identifier: GPL-3.0-or-later
#include "scratch_dir.h"

#include <glib.h>

#include <system_error>
#include <utility>

#include "raii.h"

namespace vocette::test {

// Owns one temporary directory through path_: a non-empty path means this object must delete it,
// and an empty one means there is nothing to do. Moves hand that duty over by emptying the
// source's path.
ScratchDir::ScratchDir(const std::string& prefix) {
  GErrorSlot error;
  GCharPtr<char> made(g_dir_make_tmp((prefix + "-XXXXXX").c_str(), error.out()));
  if (made) {
    path_ = made.get();
  } else {
    error_ = "cannot make a temporary directory: " + error.message();
  }
}

ScratchDir::~ScratchDir() {
  remove();
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), error_(std::move(other.error_)) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, or its path would be lost undeleted.
    remove();
    path_ = std::exchange(other.path_, {});
    error_ = std::move(other.error_);
  }
  return *this;
}

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  // The error code overload keeps a failed deletion from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace vocette::test
