// SPDX-License-Identifier: GPL-3.0-or-later
#include "special_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "raii.h"

namespace vocette::test {
namespace fs = std::filesystem;
namespace {

// Reads errno when called, so call it straight after the failing system call, before anything else
// can change errno.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::expected<void, std::string> make_entry(const fs::path& path, SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(errno_text("mkfifo"));
      return {};
    case SpecialKind::Directory: {
      std::error_code ec;
      // create_directory also returns false when the directory is already there, so an existing
      // one is reported as an error too.
      if (!fs::create_directory(path, ec)) return std::unexpected("mkdir: " + ec.message());
      return {};
    }
    case SpecialKind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The >= keeps one byte free for the terminating null. The address was zeroed above, so
      // copying just the path's bytes leaves it terminated.
      if (path.native().size() >= sizeof address.sun_path)
        return std::unexpected("socket path too long: " + path.string());
      std::memcpy(address.sun_path, path.c_str(), path.native().size());
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) return std::unexpected(errno_text("socket"));
      // The entry stays after the socket is closed.
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(errno_text("bind"));
      return {};
    }
    case SpecialKind::Device:
      if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0)
        return std::unexpected(errno_text("mknod"));
      return {};
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return std::unexpected(std::string("unknown kind"));
}

}  // namespace

std::vector<SpecialFile> every_special_file() {
  std::vector<SpecialFile> files;
  for (bool link : {false, true}) {
    for (SpecialKind kind :
         {SpecialKind::Fifo, SpecialKind::Directory, SpecialKind::Socket, SpecialKind::Device})
      files.push_back({kind, link});
  }
  return files;
}

std::string describe(const SpecialFile& file) {
  // Indexed by the value of SpecialKind, so the names must stay in the order of its enumerators.
  // {Socket, true} gives "symbolic link to a socket".
  const char* names[] = {"FIFO", "directory", "socket", "device node"};
  return std::string(file.via_link ? "symbolic link to a " : "") +
         names[static_cast<int>(file.kind)];
}

std::expected<void, std::string> make_special_file(const fs::path& path, const SpecialFile& file) {
  if (!file.via_link) return make_entry(path, file.kind);
  fs::path target = path;
  // += appends to the last component without a separator: "dir/model" becomes "dir/model.target".
  target += ".target";
  if (auto made = make_entry(target, file.kind); !made) return made;
  std::error_code ec;
  // The link holds only the file name, which is resolved from the link's own directory. With a
  // relative path such as "dir/model", the full target would be looked up as
  // "dir/dir/model.target".
  fs::create_symlink(target.filename(), path, ec);
  if (ec) return std::unexpected("symlink: " + ec.message());
  return {};
}

}  // namespace vocette::test
