// Recognition with whisper.cpp: one context per process, loaded once from a ggml Whisper
// file that has passed the structural check.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct whisper_context;

namespace vocette::reference {

struct WhisperOptions {
  std::string language = "auto";  // "auto" or a code such as "en", "de", "zh-TW"
  int threads = 1;
  int candidates = 5;  // beam size, and best-of when sampling falls back to temperature
  bool fallback = true;
  bool flash_attention = true;
  bool gpu = false;  // load onto the first GPU device (choose_backend decides)
};

// The engine's own figures for one call, in milliseconds. Encode, decode, batch decode,
// sample and prompt are whisper.cpp's per-run averages (whisper_get_timings).
struct WhisperTimings {
  double mel_ms = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  double batch_decode_ms = 0;
  double sample_ms = 0;
  double prompt_decode_ms = 0;
  int audio_context = 0;  // encoder positions used; 1500 is the whole 30 s window
};

struct WhisperTranscript {
  std::string text;
  WhisperTimings timings;
};

// Encoder positions worth computing for `samples` of audio: the utterance and a margin,
// or the whole window (0) when that would save little.
int shortened_audio_context(std::size_t samples);

class WhisperRecognizer {
 public:
  // Loads `path`, which must be a Whisper file that inspect_ggml_model accepted. Refuses
  // a language the model does not know.
  static std::expected<WhisperRecognizer, std::string> load(const std::string& path,
                                                            const WhisperOptions& options,
                                                            bool multilingual);

  // Text of `samples` (16 kHz mono), or an error. `abort` stops the engine at its next
  // checkpoint; the text is then meaningless. `shorten` limits the audio context to the
  // utterance where that pays.
  std::expected<WhisperTranscript, std::string> transcribe(std::span<const std::int16_t> samples,
                                                           const std::atomic<bool>& abort,
                                                           bool shorten = true);

  // One recognition of a tone, its text dropped: on a GPU, the driver compiles the
  // shaders of every kernel the engine uses here rather than in the first utterance.
  std::expected<void, std::string> warm_up();

 private:
  struct ContextFree {
    void operator()(whisper_context* c) const noexcept;
  };

  WhisperRecognizer() = default;

  std::unique_ptr<whisper_context, ContextFree> context_;
  WhisperOptions options_;
  std::string language_;  // as whisper.cpp takes it: "auto" or a bare code
};

}  // namespace vocette::reference
