// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine benches (bench_whisper, bench_parakeet) share: a clock, their option
// lists, and the audio they feed.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace vocette::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "2,4,8" → {"2", "4", "8"}
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// A 440 Hz tone: loud enough to be decoded; what it says does not matter.
inline std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  }
  return samples;
}

inline std::vector<std::uint8_t> bytes_of(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

}  // namespace vocette::bench
