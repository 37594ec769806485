// SPDX-License-Identifier: GPL-3.0-or-later
#include "sentence_text.h"

#include <array>

namespace vocette::reference {
namespace {

// Edits a copy of the words in place: one walk from blank to blank raises the first letter of the
// opening word and of each pronoun form, then a full stop is added unless a mark already ends the
// text.
constexpr std::array<std::string_view, 5> kPronounForms = {"i", "i'm", "i've", "i'll", "i'd"};

bool is_pronoun(std::string_view word) {
  for (std::string_view form : kPronounForms)
    if (word == form) return true;
  return false;
}

bool ends_in_punctuation(std::string_view text) {
  // Without any mark find_last_of gives npos, which cannot equal the last index of a non-empty
  // text.
  return text.find_last_of(".?!,;:") == text.size() - 1;
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string sentence_text(std::string_view words) {
  std::string text(words);
  if (text.empty()) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (start == 0 || is_pronoun(std::string_view(text).substr(start, end - start)))
      text[start] = upper(text[start]);
    start = end + 1;
  }
  if (!ends_in_punctuation(text)) text += '.';
  return text;
}

}  // namespace vocette::reference
