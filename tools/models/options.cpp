// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <string_view>
#include <vector>

#include "catalogue.h"

namespace vocette::models_tool {

// Turns the argument vector into an Options value or a one-sentence error, in a single pass from
// left to right. The first argument picks the command, install and remove then take their model
// word from the second, and a loop reads the rest as flags. Each flag is tied to its command, so
// "remove tiny --json" ends in an error, as does anything after --help.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  Options options;
  if (args.empty()) return std::unexpected("A command is needed.");
  const std::string_view command = args[0];
  if (command == "--help" || command == "-h") {
    options.command = Command::Help;
  } else if (command == "--version") {
    options.command = Command::Version;
  } else if (command == "list") {
    options.command = Command::List;
  } else if (command == "install") {
    options.command = Command::Install;
  } else if (command == "remove") {
    options.command = Command::Remove;
  } else {
    return std::unexpected("Unknown command \"" + std::string(command) + "\".");
  }
  std::size_t i = 1;
  if (options.command == Command::Install || options.command == Command::Remove) {
    if (i >= args.size()) return std::unexpected(std::string(command) + " needs a model word.");
    // The word has to follow the command directly: in "install --from URL" it is "--from" that
    // gets looked up as a model.
    options.word = args[i++];
    if (!find_entry(options.word)) {
      return std::unexpected("Unknown model \"" + options.word +
                             "\"; the models are tiny, base, small, parakeet and silero.");
    }
  }
  while (i < args.size()) {
    const std::string_view arg = args[i++];
    if (options.command == Command::Install && arg == "--from") {
      // i is already past the flag here, so args[i] is its value. A repeated --from overwrites the
      // earlier one.
      if (i >= args.size() || args[i].empty()) return std::unexpected("--from needs a URL.");
      options.from = std::string(args[i++]);
    } else if ((options.command == Command::List && arg == "--json") ||
               (options.command == Command::Install && arg == "--json-progress")) {
      options.json = true;
    } else if (options.command == Command::Install && arg.starts_with("--from=")) {
      options.from = std::string(arg.substr(7));
      if (options.from->empty()) return std::unexpected("--from needs a URL.");
    } else {
      return std::unexpected("Unknown argument \"" + std::string(arg) + "\".");
    }
  }
  return options;
}

}  // namespace vocette::models_tool
