// SPDX-License-Identifier: GPL-3.0-or-later
// The three commands of vocette-models over the user's model directory.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "models.h"

namespace vocette::models_tool {

struct Output {
  std::FILE* out;
  std::FILE* err;
  bool progress_bar;  // standard error is a terminal
  bool json = false;  // list as one JSON object; install as JSON lines on `out`
};

// Each returns the exit status: 0 done, 1 failed (one sentence on `err`; with
// `json`, install also ends its lines with {"outcome": "failed", "message": ...}).
int list_models(const ModelDirectories& dirs, const Output& io);
// `models_url` is a base address that replaces the default host (VOCETTE_MODELS_URL);
// `from` wins over both.
int install_model(const std::string& word, const std::optional<std::string>& from,
                  const std::optional<std::string>& models_url, const ModelDirectories& dirs,
                  const Output& io);
int remove_model(const std::string& word, const ModelDirectories& dirs, const Output& io);

}  // namespace vocette::models_tool
