// SPDX-License-Identifier: GPL-3.0-or-later
// Speech probability of 32 ms frames from the Silero detector of whisper.cpp, for ggml
// Silero model files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct whisper_vad_context;

namespace vocette::reference {

class SileroDetector {
 public:
  // Loads `path`, which must be a Silero file that inspect_ggml_model accepted; the
  // stream starts from a cleared state.
  static std::expected<SileroDetector, std::string> load(const std::string& path);

  // Probability 0..1 that `frame` (512 samples at 16 kHz) holds speech. The detector's
  // recurrent state carries from one frame to the next, as in a stream.
  std::expected<double, std::string> probability(std::span<const std::int16_t> frame);

 private:
  struct ContextFree {
    void operator()(whisper_vad_context* c) const noexcept;
  };

  SileroDetector() = default;

  std::unique_ptr<whisper_vad_context, ContextFree> context_;
  std::vector<float> pcm_;
};

}  // namespace vocette::reference
