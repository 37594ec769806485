// SPDX-License-Identifier: GPL-3.0-or-later
#include "silero_detection.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vocette::reference {
namespace {

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

void SileroDetector::ContextFree::operator()(whisper_vad_context* c) const noexcept {
  whisper_vad_free(c);
}

std::expected<SileroDetector, std::string> SileroDetector::load(const std::string& path) {
  whisper_log_set(quiet_log, nullptr);
  auto params = whisper_vad_default_context_params();
  // One frame every 32 ms is a few hundred microseconds of work: more threads only wait.
  params.n_threads = 1;
  params.use_gpu = false;
  SileroDetector d;
  d.context_.reset(whisper_vad_init_from_file_with_params(path.c_str(), params));
  if (!d.context_) {
    return std::unexpected("whisper.cpp could not load the speech-detection model " + path + ".");
  }
  // A new context's recurrent state is whatever the heap held: without this the first
  // frames' answers depend on earlier allocations, and can be a confident "speech".
  whisper_vad_reset_state(d.context_.get());
  return d;
}

std::expected<double, std::string> SileroDetector::probability(
    std::span<const std::int16_t> frame) {
  pcm_.resize(frame.size());
  std::ranges::transform(frame, pcm_.begin(), [](std::int16_t s) { return s / 32768.0f; });
  if (!whisper_vad_detect_speech_no_reset(context_.get(), pcm_.data(),
                                          static_cast<int>(pcm_.size()))) {
    return std::unexpected(std::string("The speech detector failed on a frame."));
  }
  // The model's window is normally the frame; if it is shorter, the frame's most speech-like
  // window speaks for it.
  const int n = whisper_vad_n_probs(context_.get());
  const float* probs = whisper_vad_probs(context_.get());
  if (n <= 0 || probs == nullptr) {
    return std::unexpected(std::string("The speech detector gave no probability."));
  }
  const double p = *std::max_element(probs, probs + n);
  if (!std::isfinite(p)) {
    return std::unexpected(std::string("The speech detector gave no probability."));
  }
  return std::clamp(p, 0.0, 1.0);
}

}  // namespace vocette::reference
