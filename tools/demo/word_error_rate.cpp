// SPDX-License-Identifier: GPL-3.0-or-later
#include "word_error_rate.h"

#include <algorithm>
#include <cctype>

namespace vocette::demo {

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    // The character functions are undefined for negative values, which a plain char may hold for
    // bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'') {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Said "turn the light on", heard "turn a light": one substitution and one deletion, so 2 errors
// in 4 words.
WordErrors word_errors(std::string_view said, std::string_view heard) {
  const auto ref = words_of(said);
  const auto hyp = words_of(heard);
  // One row of the Levenshtein table at a time.
  std::vector<std::size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t substitute = prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      cur[j] = std::min({substitute, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With nothing said, prev is still the first row,
  // so each heard word counts as an insertion.
  return {prev[hyp.size()], ref.size()};
}

}  // namespace vocette::demo
