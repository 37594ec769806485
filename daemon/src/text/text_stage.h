// SPDX-License-Identifier: GPL-3.0-or-later
// The one text stage between a recognition worker's raw text and what is typed:
// cleanup, Chinese script conversion, punctuation removal and, for a final text, voice
// commands, in that order. It owns the script converter, so it lives on the
// recognition thread, the only thread that talks to OpenCC.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/script_converter.h"

namespace vocette {

// Said once, with OpenCC's reason, when a text is typed in the script it came in.
inline constexpr const char* kScriptNotConverted = "The Chinese script could not be converted";

// The settings the stage follows; the service keeps them current.
struct TextOptions {
  bool punctuation = true;      // "automatic-punctuation"
  bool voice_commands = false;  // "voice-commands"
  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

struct PreparedText {
  std::string text;
  bool stop = false;   // a final asked to stop dictation; text is then empty
  std::string notice;  // for the user, once: the script could not be converted
};

class TextStage {
 public:
  // OpenCC is looked for under `library_names` (tests) or its usual names.
  explicit TextStage(std::span<const char* const> library_names = kOpenCCLibraryNames)
      : library_names_(library_names) {}

  // The text to type for a worker's raw text. A script that cannot be converted leaves
  // the text as recognised; the first final after that carries the notice.
  PreparedText prepare(std::string_view raw, std::string_view language, const TextOptions& options,
                       bool final);

  // Closes the converter; the next Chinese text tries OpenCC again, and a failure
  // then is told again.
  void release() noexcept;

 private:
  std::string convert(std::string cleaned, std::string_view language);

  std::span<const char* const> library_names_;
  std::optional<ScriptConverter> converter_;
  std::optional<std::string> opened_for_;  // the language the converter was opened for
  std::string failure_;                    // OpenCC's reason, until told
  bool told_ = false;
};

}  // namespace vocette
