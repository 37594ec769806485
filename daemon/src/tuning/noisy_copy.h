// SPDX-License-Identifier: GPL-3.0-or-later
// Reproducible noisy copy of a benchmark recording, and the generator behind it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vocette {

// The reference 32-bit Mersenne Twister, seeded by init_by_array, so that the
// noise matches the reference generator bit for bit.
class Mt19937 {
 public:
  explicit Mt19937(std::span<const std::uint32_t> key);
  std::uint32_t next_u32();
  // Uniform in [0, 1) with 53 random bits.
  double next_double();

 private:
  void seed(std::uint32_t s);
  void twist();
  std::array<std::uint32_t, 624> mt_{};
  std::size_t index_ = 624;
};

// The same S16LE audio with white noise at one tenth of its RMS level; the
// generator is seeded afresh on each call, so every call gives the same noise.
// Fails with "Expected nonempty S16LE PCM" on empty or odd-length input.
std::expected<std::vector<std::uint8_t>, std::string> noisy_copy(std::span<const std::uint8_t> pcm);

}  // namespace vocette
