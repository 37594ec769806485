// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_extent.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vocette::test {

SpeechExtent speech_extent(std::span<const std::int16_t> samples) {
  constexpr std::size_t kPiece = 160;
  std::vector<double> rms;
  // Only whole pieces count: 400 samples give two pieces, and the last 80 samples are not
  // measured.
  for (std::size_t at = 0; at + kPiece <= samples.size(); at += kPiece) {
    double sum = 0;
    for (std::size_t i = at; i < at + kPiece; ++i) sum += double(samples[i]) * samples[i];
    rms.push_back(std::sqrt(sum / kPiece));
  }
  SpeechExtent extent;
  if (rms.empty()) return extent;
  extent.loudest_rms = *std::max_element(rms.begin(), rms.end());
  std::vector<double> sorted = rms;
  // nth_element reorders its input, so it works on a copy; the loop below needs rms in time order.
  // With 50 pieces it picks index 5, with fewer than ten the quietest.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10),
                   sorted.end());
  extent.noise_rms = sorted[sorted.size() / 10];
  // RMS is an amplitude, so 20 dB is a factor of 10 and 40 dB a factor of 100. Noise 30 and
  // loudest 8000 give max(300, 80) = 300.
  const double audible = std::max(extent.noise_rms * 10.0, extent.loudest_rms / 100.0);
  bool started = false;
  for (std::size_t p = 0; p < rms.size(); ++p) {
    if (rms[p] < audible) continue;
    if (!started) extent.start = p * kPiece;
    started = true;
    extent.end = (p + 1) * kPiece;
  }
  return extent;
}

}  // namespace vocette::test
