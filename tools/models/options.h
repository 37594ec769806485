// The command line of vocette-models.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace vocette::models_tool {

enum class Command { List, Install, Remove, Help, Version };

struct Options {
  Command command = Command::Help;
  std::string word;
  std::optional<std::string> from;
};

inline constexpr const char* kUsageLine =
    "Usage: vocette-models list | install WORD [--from URL] | remove WORD | --help | --version\n";

inline constexpr const char* kHelp =
    "Usage: vocette-models COMMAND\n"
    "Installs the speech models Vocette dictates with into your model directory\n"
    "(~/.local/share/brenvik-whisper/models).\n"
    "\n"
    "Commands:\n"
    "  list                      every model: installed or not, its size and path\n"
    "  install WORD [--from URL] download a model (resumes an interrupted download)\n"
    "  remove WORD               delete a model from your model directory\n"
    "  --help                    this text\n"
    "  --version                 the version\n"
    "\n"
    "WORD is tiny, base, small (Whisper models) or parakeet (Parakeet TDT 0.6B v3, in\n"
    "its directory parakeet-v3), chosen with the \"model\" setting, or silero (the\n"
    "speech-detection model). By default models come from the public whisper.cpp model\n"
    "host; --from takes the address of the file itself.\n";

// The error is a sentence about the unknown or missing argument.
std::expected<Options, std::string> parse_options(int argc, char** argv);

}  // namespace vocette::models_tool
