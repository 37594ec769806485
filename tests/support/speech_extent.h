// SPDX-License-Identifier: GPL-3.0-or-later
// Where the speech in a recording begins and ends, by its loudness alone: the yardstick
// the detector's lag is measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vocette::test {

// Sample positions of the first and last 10 ms piece (16 kHz) that stands 20 dB above the
// recording's noise (its tenth percentile) and within 40 dB of its loudest piece; `end` is
// one past the last such piece. Both are 0 when nothing qualifies.
struct SpeechExtent {
  std::size_t start = 0;
  std::size_t end = 0;
  // Of the pieces: the loudest RMS and the tenth percentile.
  double loudest_rms = 0.0;
  double noise_rms = 0.0;
};
SpeechExtent speech_extent(std::span<const std::int16_t> samples);

}  // namespace vocette::test
