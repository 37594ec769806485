// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of vocette-models.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vocette::models_tool {

// Describes a parsed command line and holds the usage and help texts. parse_options fills an
// Options step by step and returns it by value, or returns a sentence instead, so a caller never
// receives a half-filled one.
enum class Command { List, Install, Remove, Help, Version };

struct Options {
  // Help is only the starting value: a missing or unknown command is an error, so each successful
  // parse sets this field.
  Command command = Command::Help;
  // Set for install and remove only, after a catalogue lookup has found it; empty for the other
  // commands.
  std::string word;
  // Only install sets this. When present it is not an empty string, because the parser rejects an
  // empty URL in both spellings.
  std::optional<std::string> from;
  bool json = false;  // list --json, install --json-progress: for programs, not people
};

inline constexpr const char* kUsageLine =
    "Usage: vocette-models list [--json] | install WORD [--from URL] [--json-progress] |\n"
    "       remove WORD | --help | --version\n";

// The commands and flags are spelled out here, in kUsageLine and in parse_options, so a new one
// has to be added in all three.
inline constexpr const char* kHelp =
    "Usage: vocette-models COMMAND\n"
    "Installs the speech models Vocette dictates with into your model directory\n"
    "(~/.local/share/brenvik-whisper/models).\n"
    "\n"
    "Commands:\n"
    "  list [--json]             every model: installed or not, its size and path\n"
    "  install WORD [--from URL] [--json-progress]\n"
    "                            download a model (resumes an interrupted download)\n"
    "  remove WORD               delete a model from your model directory\n"
    "  --help                    this text\n"
    "  --version                 the version\n"
    "\n"
    "WORD is tiny, base, small (Whisper models) or parakeet (Parakeet TDT 0.6B v3, in\n"
    "its directory parakeet-v3), chosen with the \"model\" setting, or silero (the\n"
    "speech-detection model). By default models come from the public model hosts, or\n"
    "from the base address in VOCETTE_MODELS_URL; --from takes the address of the file\n"
    "itself. --json and --json-progress print JSON for programs: the list as one object,\n"
    "the download as one line per step and a last line with the outcome.\n";

// The error is a sentence about the unknown or missing argument.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace vocette::models_tool
