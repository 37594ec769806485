// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/read_bounded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "raii.h"

namespace vocette {

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(
    const std::filesystem::path& path, std::size_t limit) {
  // A FIFO would block the open or the read until some writer came, a device could
  // stream forever or act on being opened, a socket or directory cannot be read: only a
  // regular file is opened, and the descriptor is checked again in case the entry was
  // swapped in between. O_NONBLOCK keeps even that swapped-in FIFO from holding the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  // One byte past the limit is enough to tell an oversized file.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::vector<std::uint8_t> out;
  std::size_t filled = 0;
  while (filled < want) {
    if (out.size() < want) {
      const std::size_t grow =
          std::min<std::size_t>(want - out.size(), std::max<std::size_t>(out.size(), 4096));
      out.resize(out.size() + grow);
    }
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  if (filled > limit) return std::unexpected(std::string(kFileTooLarge));
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  GChecksumPtr sum(g_checksum_new(G_CHECKSUM_SHA256));
  // g_checksum_update takes a signed length; feed huge inputs in pieces.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1U << 30);
    g_checksum_update(sum.get(), bytes.data() + done, static_cast<gssize>(piece));
    done += piece;
  }
  return g_checksum_get_string(sum.get());
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vocette
