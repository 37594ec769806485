// SPDX-License-Identifier: GPL-3.0-or-later
// Generated ggml model files (Whisper recognition, Silero speech detection) for tests
// and benchmarks, made by make_ggml_model.py beside this file; nothing is committed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vocette::test {

struct GgmlModelRecipe {
  std::string kind = "whisper";            // whisper | silero
  std::string shape = "test";              // test (64-dim, one layer, ~8 MB) | tiny | base | small
  std::string vocab = "english";           // english | multilingual
  std::string transcript = "hello world";  // what the real decode emits, exactly
  std::string weights = "zero";            // zero | noise ("runs and returns" checks only)
  double speech_probability = 0.9;         // silero: the answer for every window
  // Empty for a good file; else one of cut-header, cut-after-vocab, no-space,
  // bad-magic, empty, truncated (the tensor data stops partway).
  std::string damage;
};

// Writes the file (replacing it); the error is the generator's standard error.
std::expected<void, std::string> make_ggml_model(const GgmlModelRecipe& recipe,
                                                 const std::filesystem::path& out);

// The generator script, for tests that run it themselves.
std::filesystem::path ggml_model_script();

}  // namespace vocette::test
