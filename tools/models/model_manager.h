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
};

// Each returns the exit status: 0 done, 1 failed (one sentence on `err`).
int list_models(const ModelDirectories& dirs, const Output& io);
int install_model(const std::string& word, const std::optional<std::string>& from,
                  const ModelDirectories& dirs, const Output& io);
int remove_model(const std::string& word, const ModelDirectories& dirs, const Output& io);

}  // namespace vocette::models_tool
