// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue.h"

#include <array>

namespace vocette::models_tool {
namespace {

// Holds the fixed table of models and looks them up by their word. The table order is the order in
// which callers walking the span see them.
constexpr std::array<CatalogueEntry, 5> kCatalogue = {{
    {"tiny", "ggml-tiny.bin",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
     GgmlModelKind::WhisperRecognition, 77'691'713},
    {"base", "ggml-base.bin",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
     GgmlModelKind::WhisperRecognition, 147'951'465},
    {"small", "ggml-small.bin",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
     GgmlModelKind::WhisperRecognition, 487'601'967},
    // The daemon's "parakeet" directory; the Parakeet worker runs the ggml file in it.
    {"parakeet", "parakeet-v3/ggml-parakeet-tdt-0.6b-v3.bin",
     "https://huggingface.co/ggml-org/parakeet-GGUF/resolve/main/parakeet-tdt-0.6b-v3-f16.bin",
     GgmlModelKind::ParakeetRecognition},
    {"silero", "ggml-silero-v6.2.0.bin",
     "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin",
     GgmlModelKind::SileroDetection},
}};

}  // namespace

// The span and the pointers from find_entry refer to static storage, so they stay valid for the
// whole run and nobody frees them.
std::span<const CatalogueEntry> catalogue() {
  return kCatalogue;
}

const CatalogueEntry* find_entry(std::string_view word) {
  for (const auto& e : kCatalogue) {
    // Words match exactly, case included; an unknown one ends in a null pointer that the caller
    // must check.
    if (e.word == word) return &e;
  }
  return nullptr;
}

}  // namespace vocette::models_tool
