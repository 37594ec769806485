// SPDX-License-Identifier: GPL-3.0-or-later
// Files that are not regular files, put where a program expects to read one: the
// hostile entries a cache or data directory can hold.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vocette::test {

enum class SpecialKind { Fifo, Directory, Socket, Device };

struct SpecialFile {
  SpecialKind kind;
  bool via_link;  // a symbolic link at the path, the entry itself beside it
};

// Each kind, itself and behind a symbolic link.
std::vector<SpecialFile> every_special_file();
std::string describe(const SpecialFile& file);

// Makes it at `path` (which must not exist). A FIFO has no writer, a socket entry no
// listener, the device is the character device of /dev/zero (needs the right to
// mknod; the error says so when it is missing).
std::expected<void, std::string> make_special_file(const std::filesystem::path& path,
                                                   const SpecialFile& file);

}  // namespace vocette::test
