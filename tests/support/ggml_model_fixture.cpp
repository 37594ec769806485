// SPDX-License-Identifier: GPL-3.0-or-later
#include "ggml_model_fixture.h"

#include <cstdio>

#include "run_tool.h"

namespace vocette::test {

// Builds ggml model files for tests by running the Python generator script, whose path is compiled
// in through VOCETTE_GGML_MODEL_SCRIPT. The recipe's fields go to the script as command-line
// options without being checked here, and a failed run comes back as the error from run_tool().
std::filesystem::path ggml_model_script() {
  return VOCETTE_GGML_MODEL_SCRIPT;
}

std::expected<void, std::string> make_ggml_model(const GgmlModelRecipe& recipe,
                                                 const std::filesystem::path& out) {
  char probability[32];
  // Six decimals are kept, so the default 0.9 is passed as 0.900000.
  std::snprintf(probability, sizeof probability, "%.6f", recipe.speech_probability);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   ggml_model_script().string(),
                                   "--kind",
                                   recipe.kind,
                                   "--shape",
                                   recipe.shape,
                                   "--vocab",
                                   recipe.vocab,
                                   "--transcript",
                                   recipe.transcript,
                                   "--weights",
                                   recipe.weights,
                                   "--speech-probability",
                                   probability,
                                   "--out",
                                   out.string()};
  // A good file gets no --damage option at all, rather than one with an empty value.
  if (!recipe.damage.empty()) {
    argv.push_back("--damage");
    argv.push_back(recipe.damage);
  }
  auto ran = run_tool(argv);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace vocette::test
