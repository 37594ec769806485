// SPDX-License-Identifier: GPL-3.0-or-later
// Recognition with whisper.cpp's Parakeet TDT engine: one context per process, loaded
// once from a ggml Parakeet file that has passed the structural check. The model picks
// the language itself and writes its own punctuation and capitals.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct parakeet_context;

namespace vocette::reference {

struct ParakeetOptions {
  int threads = 1;
  bool gpu = false;  // load onto the first GPU device (choose_backend decides)
};

// Figures for one call, in milliseconds: the spectrogram, the encoder, and the whole
// TDT decode after it.
struct ParakeetTimings {
  double mel_ms = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  double sample_ms = 0;
};

struct ParakeetTranscript {
  std::string text;
  ParakeetTimings timings;
};

class ParakeetRecognizer {
 public:
  // Loads `path`, which must be a Parakeet file that inspect_ggml_model accepted.
  static std::expected<ParakeetRecognizer, std::string> load(const std::string& path,
                                                             const ParakeetOptions& options);

  // Text of `samples` (16 kHz mono), or an error. `abort` stops the engine at its next
  // checkpoint; the text is then meaningless.
  std::expected<ParakeetTranscript, std::string> transcribe(std::span<const std::int16_t> samples,
                                                            const std::atomic<bool>& abort);

 private:
  struct ContextFree {
    void operator()(parakeet_context* c) const noexcept;
  };

  ParakeetRecognizer() = default;

  std::unique_ptr<parakeet_context, ContextFree> context_;
  ParakeetOptions options_;
};

}  // namespace vocette::reference
