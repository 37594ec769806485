// SPDX-License-Identifier: GPL-3.0-or-later
// A 440 Hz tone as the workers' S16LE request bytes: audible, so it is not skipped as
// silence, and what it says does not matter to a scripted model.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vocette::test {

inline std::vector<std::uint8_t> tone(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<std::uint8_t> bytes(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    bytes[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }
  return bytes;
}

}  // namespace vocette::test
