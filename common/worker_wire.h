// SPDX-License-Identifier: GPL-3.0-or-later
// The bytes of the worker pipe protocol, one definition for the daemon, the workers and
// the test worker: a request is its payload's length as four little-endian bytes, then
// the payload; a speech-detection payload is one 32 ms frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vocette {

inline constexpr std::size_t kRequestHeaderBytes = 4;
// One speech-detection frame: 512 samples, 32 ms at 16 kHz S16LE.
inline constexpr std::size_t kSpeechFrameBytes = 1024;

using RequestHeader = std::array<std::uint8_t, kRequestHeaderBytes>;

constexpr RequestHeader encode_request_header(std::uint32_t payload_bytes) noexcept {
  return {static_cast<std::uint8_t>(payload_bytes), static_cast<std::uint8_t>(payload_bytes >> 8),
          static_cast<std::uint8_t>(payload_bytes >> 16),
          static_cast<std::uint8_t>(payload_bytes >> 24)};
}

constexpr std::uint32_t decode_request_header(const RequestHeader& header) noexcept {
  return header[0] | (header[1] << 8) | (header[2] << 16) |
         (static_cast<std::uint32_t>(header[3]) << 24);
}

}  // namespace vocette
