// SPDX-License-Identifier: GPL-3.0-or-later
// Noise that a microphone hears with nobody speaking, generated for detection tests and
// benchmarks: white, pink, brown, mains hum, keyboard clicks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocette::test {

// The kinds make_noise knows.
inline constexpr const char* kNoiseKinds[] = {"white", "pink", "brown", "hum", "clicks"};

// `seconds` of 16 kHz noise of `kind` scaled to an RMS of `rms` (in sample units, 32768
// being full scale); the same seed gives the same samples.
std::vector<std::int16_t> make_noise(const std::string& kind, double rms, double seconds = 8.0,
                                     unsigned seed = 11);

}  // namespace vocette::test
