// SPDX-License-Identifier: GPL-3.0-or-later
// The steps of the text stage: annotation and blank cleanup, punctuation removal and
// spoken commands. Pure functions; text_stage.h puts them in order.
#pragma once

#include <string>
#include <string_view>

namespace vocette {

// Drops bracketed non-speech annotations ("[BLANK_AUDIO]", "(music)", ...) with the
// whitespace around them, folds runs of spaces and tabs to one space, and trims
// Unicode whitespace from both ends. Line breaks inside the text are kept.
std::string clean_transcript(std::string_view text);

// The blank part of clean_transcript alone, for valid UTF-8: folds runs of spaces and
// tabs to one space and trims Unicode whitespace from both ends.
std::string tidy_blanks(std::string_view text);

// Deletes , . ! ? ; : and their fullwidth forms; everything else stays.
std::string strip_punctuation(std::string_view text);

struct VoiceCommandOutcome {
  std::string text;
  bool stop = false;  // the utterance asked to stop dictation; text is then empty
};

// When voice commands are on and the whole utterance (cleaned text) is a spoken
// command ("comma", "new paragraph", "停止听写", ...), replaces it by what the command
// stands for or asks to stop; otherwise the text stays as it is.
VoiceCommandOutcome apply_voice_command(std::string_view cleaned, bool voice_commands);

}  // namespace vocette
