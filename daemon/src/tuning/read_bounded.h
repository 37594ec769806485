// SPDX-License-Identifier: GPL-3.0-or-later
// Small-file reads with a size cap, and the SHA-256 text form used across tuning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocette {

inline constexpr std::string_view kFileTooLarge = "File exceeds size limit";
inline constexpr std::string_view kNotRegularFile = "Not a regular file";

// The whole file, or an I/O error text; "File exceeds size limit" when it
// holds more than `limit` bytes (at most limit + 1 bytes are ever read), "Not a regular
// file" at once for a FIFO, device, socket or directory (also behind a symbolic link).
std::expected<std::vector<std::uint8_t>, std::string> read_bounded(
    const std::filesystem::path& path, std::size_t limit);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vocette
