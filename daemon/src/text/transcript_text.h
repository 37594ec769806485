// Text that recognizers return, made ready to type: annotation and blank cleanup,
// optional punctuation removal, spoken commands, and Chinese script conversion.
#pragma once

#include <string>
#include <string_view>

#include "text/script_converter.h"

namespace vocette {

// Drops bracketed non-speech annotations ("[BLANK_AUDIO]", "(music)", ...) with the
// whitespace around them, folds runs of spaces and tabs to one space, and trims
// Unicode whitespace from both ends. Line breaks inside the text are kept.
std::string clean_transcript(std::string_view text);

// Deletes , . ! ? ; : and their fullwidth forms; everything else stays.
std::string strip_punctuation(std::string_view text);

struct VoiceCommandOutcome {
  std::string text;
  bool stop = false;  // the utterance asked to stop dictation; text is then empty
};

// Cleans the text and, when voice commands are on and the whole utterance is a
// spoken command ("comma", "new paragraph", "停止听写", ...), replaces it by what the
// command stands for or asks to stop.
VoiceCommandOutcome apply_voice_command(std::string_view text, bool voice_commands);

}  // namespace vocette
