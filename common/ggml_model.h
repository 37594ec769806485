// SPDX-License-Identifier: GPL-3.0-or-later
// A structural check of ggml model files (Whisper and Parakeet recognition, Silero
// speech detection), made before a speech engine sees them: the engines abort the
// process on some broken files and load others into a recognizer that returns empty or
// garbled text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vocette {

enum class GgmlModelKind { WhisperRecognition, SileroDetection, ParakeetRecognition };

struct GgmlModelInfo {
  GgmlModelKind kind;
  bool multilingual = false;
  std::int32_t n_vocab = 0;
  std::uint64_t file_bytes = 0;
};

// True when the file starts with the ggml magic (cheap; for choosing an engine).
bool has_ggml_magic(const std::string& path);

// Full structural check before any engine sees the file: magic, header, mel filters,
// vocabulary (a Whisper one must hold " ", a Parakeet one exactly n_vocab entries),
// tensor table against the file's length and the tensor names the engine creates. Only regular
// files are opened, so a FIFO or a device is refused at once. Error: one sentence
// naming the file.
std::expected<GgmlModelInfo, std::string> inspect_ggml_model(const std::string& path);

// As above, and the file must be of `kind`.
std::expected<GgmlModelInfo, std::string> inspect_ggml_model(const std::string& path,
                                                             GgmlModelKind kind);

}  // namespace vocette
