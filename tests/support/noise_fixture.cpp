// SPDX-License-Identifier: GPL-3.0-or-later
#include "noise_fixture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vocette::test {

// Builds the raw waveform in floating point, measures its power, then scales it to the requested
// RMS and rounds to 16-bit samples. The shapes can thus use whatever amplitude suits them, as only
// the final gain sets the level.
std::vector<std::int16_t> make_noise(const std::string& kind, double rms, double seconds,
                                     unsigned seed) {
  const auto n = static_cast<std::size_t>(seconds * 16'000.0);
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> x(n);
  double b0 = 0, b1 = 0, b2 = 0, brown = 0;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = white(random);
    if (kind == "white") {
      x[i] = w;
    } else if (kind == "pink") {  // three-pole approximation of 1/f
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      x[i] = b0 + b1 + b2 + w * 0.1848;
    } else if (kind == "brown") {
      brown = 0.995 * brown + w * 0.1;
      x[i] = brown;
    } else if (kind == "hum") {  // 50 Hz mains with its odd harmonics
      const double t = static_cast<double>(i) / 16'000.0;
      x[i] = std::sin(kTwoPi * 50 * t) + 0.5 * std::sin(kTwoPi * 150 * t) +
             0.25 * std::sin(kTwoPi * 250 * t);
    } else if (kind == "clicks") {  // a sharp decaying tick every 180 ms
      // 2,880 samples are 180 ms at 16 kHz. Noise sounds for the first 160 of them, 10 ms, fading
      // by a factor of e every 30 samples; the rest is silence.
      const std::size_t since = i % 2'880;
      x[i] = since < 160 ? w * std::exp(-static_cast<double>(since) / 30.0) : 0.0;
    } else {
      throw std::invalid_argument("no noise of kind " + kind);
    }
  }
  double power = 0;
  for (double v : x) power += v * v;
  // An empty or silent signal has no power, and a gain of 0 avoids dividing by zero. Peaks clamped
  // below can leave the result quieter than `rms`.
  const double gain = power > 0 ? rms / std::sqrt(power / static_cast<double>(n)) : 0.0;
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(x[i] * gain, -32768.0, 32767.0)));
  return out;
}

}  // namespace vocette::test
