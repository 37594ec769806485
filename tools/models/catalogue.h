// SPDX-License-Identifier: GPL-3.0-or-later
// The models vocette-models knows: the words of the "model" setting plus the speech
// detection model, their file names and where they come from by default.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ggml_model.h"

namespace vocette::models_tool {

struct CatalogueEntry {
  std::string_view word;
  // The model file's path in a model directory: a name, or for Parakeet the ggml file
  // inside its directory.
  std::string_view entry;
  std::string_view source;  // default download address
  GgmlModelKind kind;       // what the structural check must find
  std::uint64_t download_bytes = 0;  // the published file's size; 0: unknown
};

std::span<const CatalogueEntry> catalogue();
const CatalogueEntry* find_entry(std::string_view word);

}  // namespace vocette::models_tool
