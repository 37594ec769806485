// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of vocette-dictate.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vocette::dictate {

struct Options {
  // Join this bus instead of starting a private one.
  std::optional<std::string> bus_address;
  bool help = false;
  bool version = false;
};

inline constexpr const char* kUsageLine =
    "Usage: vocette-dictate [--bus ADDRESS] [--help] [--version]\n";

inline constexpr const char* kHelp =
    "\n"
    "Dictates once from the microphone and prints the text. Enter (or the end of standard\n"
    "input) finishes the dictation, Ctrl-C stops it at once, a second Ctrl-C quits.\n"
    "\n"
    "  --bus ADDRESS  use this D-Bus bus instead of a private one; vocette-dictate must be\n"
    "                 able to own org.gnome.Shell there\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 when the dictation ended normally (also after Ctrl-C), 1 when it failed\n"
    "or something it needs is missing, 2 for a wrong command line.\n";

// The options, or a sentence saying what is wrong with the arguments.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace vocette::dictate
