// SPDX-License-Identifier: GPL-3.0-or-later
// Word error rate: word-level edit distance between what was said and what was heard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocette::demo {

// Lower-case words of letters, digits and apostrophes; everything else separates words.
std::vector<std::string> words_of(std::string_view text);

struct WordErrors {
  std::size_t errors = 0;  // substitutions + deletions + insertions
  std::size_t words = 0;   // words said

  WordErrors& operator+=(const WordErrors& other) {
    errors += other.errors;
    words += other.words;
    return *this;
  }
  // Per cent; 0 for nothing said.
  double rate() const { return words == 0 ? 0.0 : 100.0 * errors / words; }
};

WordErrors word_errors(std::string_view said, std::string_view heard);

}  // namespace vocette::demo
