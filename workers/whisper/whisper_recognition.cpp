#include "whisper_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <utility>
#include <vector>

#include "engine_support.h"

namespace vocette::reference {
namespace {

using Clock = std::chrono::steady_clock;

// Whisper's encoder sees 50 positions per second of audio, 1500 for its 30 s window.
constexpr int kFullAudioContext = 1500;
constexpr std::size_t kSamplesPerPosition = 320;
// Room after the utterance, and the step the context is rounded up to.
constexpr int kAudioContextMargin = 64;

// "en-US", "zh_TW", "DE" → the bare lower-case code whisper.cpp knows.
std::string bare_language(const std::string& language) {
  std::string code;
  for (char c : language) {
    if (c == '-' || c == '_') break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return code;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

void WhisperRecognizer::ContextFree::operator()(whisper_context* c) const noexcept {
  whisper_free(c);
}

int shortened_audio_context(std::size_t samples) {
  const std::size_t positions = (samples + kSamplesPerPosition - 1) / kSamplesPerPosition;
  const std::size_t wanted = positions + kAudioContextMargin;
  const std::size_t rounded =
      (wanted + kAudioContextMargin - 1) / kAudioContextMargin * kAudioContextMargin;
  return rounded >= kFullAudioContext ? 0 : static_cast<int>(rounded);
}

std::expected<WhisperRecognizer, std::string> WhisperRecognizer::load(const std::string& path,
                                                                      const WhisperOptions& options,
                                                                      bool multilingual) {
  whisper_log_set(engine_errors_only, nullptr);

  WhisperRecognizer r;
  r.options_ = options;
  const std::string code = bare_language(options.language);
  if (code == "auto") {
    r.language_ = multilingual ? "auto" : "en";
  } else if (whisper_lang_id(code.c_str()) < 0) {
    return std::unexpected("Whisper does not know the language \"" + options.language + "\".");
  } else if (!multilingual && code != "en") {
    return std::unexpected("The model " + path + " recognises English only, not \"" +
                           options.language + "\". Choose a multilingual model.");
  } else {
    r.language_ = code;
  }

  auto params = whisper_context_default_params();
  params.use_gpu = options.gpu;
  params.gpu_device = 0;
  params.flash_attn = options.flash_attention;
  r.context_.reset(whisper_init_from_file_with_params(path.c_str(), params));
  if (!r.context_) {
    return std::unexpected("Whisper could not load the model " + path + ".");
  }
  return r;
}

std::expected<void, std::string> WhisperRecognizer::warm_up() {
  // Two seconds of a tone: audible, so that the whole encode and decode run, and short
  // enough to take the shortened context that most utterances take.
  std::vector<std::int16_t> tone(32'000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  }
  // Without the temperature fallback: its repeats run the same kernels again.
  const bool fallback = std::exchange(options_.fallback, false);
  const std::atomic<bool> never(false);
  auto result = transcribe(tone, never);
  options_.fallback = fallback;
  if (!result) return std::unexpected(result.error());
  return {};
}

std::expected<WhisperTranscript, std::string> WhisperRecognizer::transcribe(
    std::span<const std::int16_t> samples, const std::atomic<bool>& abort, bool shorten) {
  WhisperTranscript out;
  if (inaudible(samples)) return out;

  std::vector<float> pcm(samples.size());
  std::ranges::transform(samples, pcm.begin(), [](std::int16_t s) { return s / 32768.0f; });

  whisper_context* ctx = context_.get();
  whisper_reset_timings(ctx);
  // The spectrogram is made here rather than inside whisper_full so that its cost can be
  // told apart; whisper_full then takes it as it is.
  const auto mel_start = Clock::now();
  if (whisper_pcm_to_mel(ctx, pcm.data(), static_cast<int>(pcm.size()), options_.threads) != 0) {
    return std::unexpected(std::string("Whisper could not analyse the audio."));
  }
  out.timings.mel_ms = ms_since(mel_start);
  if (abort.load()) return out;

  const bool beam = options_.candidates > 1;
  auto params =
      whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  params.n_threads = options_.threads;
  params.language = language_.c_str();
  params.detect_language = false;
  params.translate = false;
  // Each request is its own utterance: no text of the last one as a prompt.
  params.no_context = true;
  params.no_timestamps = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  // Against invented text on silence and noise: blank and non-speech tokens ("[Music]",
  // "(applause)", ...) are never sampled, and a window whose no-speech probability is
  // above the threshold while its tokens are unlikely gives no text.
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.no_speech_thold = 0.6f;
  params.logprob_thold = -1.0f;
  params.beam_search.beam_size = options_.candidates;
  params.greedy.best_of = options_.candidates;
  if (!options_.fallback) params.temperature_inc = 0.0f;
  out.timings.audio_context = kFullAudioContext;
  if (shorten) {
    const int audio_ctx = shortened_audio_context(samples.size());
    if (audio_ctx > 0) {
      params.audio_ctx = audio_ctx;
      out.timings.audio_context = audio_ctx;
    }
  }
  params.abort_callback = [](void* flag) {
    return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
  };
  params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&abort);

  const int status = whisper_full(ctx, params, nullptr, 0);
  if (abort.load()) return out;
  if (status != 0) {
    return std::unexpected("Whisper could not decode the audio (error " + std::to_string(status) +
                           ").");
  }

  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    if (const char* text = whisper_full_get_segment_text(ctx, i)) out.text += text;
  }
  out.text = trimmed(out.text);

  if (const whisper_timings* t = whisper_get_timings(ctx)) {
    out.timings.encode_ms = t->encode_ms;
    out.timings.decode_ms = t->decode_ms;
    out.timings.batch_decode_ms = t->batchd_ms;
    out.timings.sample_ms = t->sample_ms;
    out.timings.prompt_decode_ms = t->prompt_ms;
    delete t;  // whisper.cpp hands over a new'd struct
  }
  return out;
}

}  // namespace vocette::reference
