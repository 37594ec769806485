// A structural check of ggml model files (Whisper recognition, Silero speech
// detection), made before a speech engine sees them: the engine aborts the process on
// a header cut short and reports success with no text on a file without tensors.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vocette {

enum class GgmlModelKind { WhisperRecognition, SileroDetection };

struct GgmlModelInfo {
  GgmlModelKind kind;
  bool multilingual = false;
  std::int32_t n_vocab = 0;
  std::uint64_t file_bytes = 0;
};

// True when the file starts with the ggml magic (cheap; for choosing an engine).
bool has_ggml_magic(const std::string& path);

// Full structural check before any engine sees the file: magic, header, mel filters,
// vocabulary (must hold " "), tensor table against the file's length. Only regular
// files are opened, so a FIFO or a device is refused at once. Error: one sentence
// naming the file.
std::expected<GgmlModelInfo, std::string> inspect_ggml_model(const std::string& path);

}  // namespace vocette
