// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-models: lists, installs and removes the user's speech models.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "model_manager.h"
#include "options.h"

using namespace vocette::models_tool;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "vocette-models: %s\n%s", options.error().c_str(), kUsageLine);
    return 2;
  }
  const Output io{stdout, stderr, isatty(STDERR_FILENO) == 1 && !options->json, options->json};
  std::optional<std::string> models_url;
  if (const char* base = std::getenv("VOCETTE_MODELS_URL"); base && *base) models_url = base;
  vocette::ModelDirectories dirs = vocette::default_model_directories();
#ifdef VOCETTE_MODELS_SYSTEM_DIR
  // Only in the copy the tests run: what this machine has installed stays out of them.
  dirs.system = VOCETTE_MODELS_SYSTEM_DIR;
#endif
  switch (options->command) {
    case Command::Help:
      std::fputs(kHelp, stdout);
      return 0;
    case Command::Version:
      std::puts("vocette-models " VOCETTE_VERSION);
      return 0;
    case Command::List:
      return list_models(dirs, io);
    case Command::Install:
      return install_model(options->word, options->from, models_url, dirs, io);
    case Command::Remove:
      return remove_model(options->word, dirs, io);
  }
  return 1;
}
