// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include <string_view>

namespace vocette::dictate {

// Turns the argument list into Options in one pass, stopping at the first argument it cannot use,
// so a wrong argument after --help is still an error.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--bus") {
      if (i + 1 >= argc) return std::unexpected("--bus needs a bus address.");
      // Steps over the address, so the loop does not read it as an option.
      options.bus_address = argv[++i];
    } else if (arg.starts_with("--bus=")) {
      options.bus_address = std::string(arg.substr(6));
    } else {
      return std::unexpected("unknown argument \"" + std::string(arg) + "\".");
    }
  }
  // Catches both --bus "" and a bare --bus=.
  if (options.bus_address && options.bus_address->empty())
    return std::unexpected("--bus needs a bus address.");
  return options;
}

}  // namespace vocette::dictate
