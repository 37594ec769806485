// SPDX-License-Identifier: GPL-3.0-or-later
#include "parakeet_recognition.h"

#include <parakeet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine_support.h"

namespace vocette::reference {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

void ParakeetRecognizer::ContextFree::operator()(parakeet_context* c) const noexcept {
  parakeet_free(c);
}

std::expected<ParakeetRecognizer, std::string> ParakeetRecognizer::load(
    const std::string& path, const ParakeetOptions& options) {
  parakeet_log_set(engine_errors_only, nullptr);

  ParakeetRecognizer r;
  r.options_ = options;
  auto params = parakeet_context_default_params();
  params.use_gpu = options.gpu;
  params.gpu_device = 0;
  r.context_.reset(parakeet_init_from_file_with_params(path.c_str(), params));
  if (!r.context_) {
    return std::unexpected("Parakeet could not load the model " + path + ".");
  }
  return r;
}

std::expected<ParakeetTranscript, std::string> ParakeetRecognizer::transcribe(
    std::span<const std::int16_t> samples, const std::atomic<bool>& abort) {
  ParakeetTranscript out;
  if (inaudible(samples)) return out;

  std::vector<float> pcm(samples.size());
  std::ranges::transform(samples, pcm.begin(), [](std::int16_t s) { return s / 32768.0f; });

  parakeet_context* ctx = context_.get();
  parakeet_reset_timings(ctx);
  // The spectrogram is made here so that its cost can be told apart; parakeet_full then
  // takes the one in its state.
  const auto mel_start = Clock::now();
  if (parakeet_pcm_to_mel(ctx, pcm.data(), static_cast<int>(pcm.size()), options_.threads) != 0) {
    return std::unexpected(std::string("Parakeet could not analyse the audio."));
  }
  out.timings.mel_ms = ms_since(mel_start);
  if (abort.load()) return out;

  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = options_.threads;
  // Each request is its own utterance.
  params.no_context = true;
  params.abort_callback = [](void* flag) {
    return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
  };
  params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&abort);

  const auto full_start = Clock::now();
  const int status = parakeet_full(ctx, params, nullptr, 0);
  const double full_ms = ms_since(full_start);
  if (abort.load()) return out;
  if (status != 0) {
    return std::unexpected("Parakeet could not decode the audio (error " +
                           std::to_string(status) + ").");
  }
  for (int i = 0; i < parakeet_full_n_segments(ctx); ++i) {
    if (const char* text = parakeet_full_get_segment_text(ctx, i)) out.text += text;
  }
  out.text = trimmed(out.text);

  if (const parakeet_timings* t = parakeet_get_timings(ctx)) {
    // One encode per call; the decode is the rest of the call (prediction, joint and
    // search over every frame), where the engine's own figure is a per-step average.
    out.timings.encode_ms = t->encode_ms;
    out.timings.decode_ms = std::max(0.0, full_ms - t->encode_ms);
    out.timings.sample_ms = t->sample_ms;
    delete t;  // handed over new'd, as whisper.cpp does
  }
  return out;
}

}  // namespace vocette::reference
