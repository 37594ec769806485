// SPDX-License-Identifier: GPL-3.0-or-later
// The reference worker's text step: pocketsphinx's bare words made into a sentence.
#include "sentence_text.h"

#include <gtest/gtest.h>

namespace vocette::reference {
namespace {

TEST(SentenceText, CapitalisesTheStartAndThePronounAndEndsWithAFullStop) {
  struct Case {
    const char* words;
    const char* text;
  };
  const Case cases[] = {
      {"i think i'm ready", "I think I'm ready."},
      {"", ""},
      {"hello", "Hello."},
      {"go forward ten meters", "Go forward ten meters."},
      {"i've said i'll go and i'd stay", "I've said I'll go and I'd stay."},
      // Only the pronoun: words that merely start with "i" stay as they are.
      {"it is in italy ice", "It is in italy ice."},
      {"is that so?", "Is that so?"},
      {"Already done.", "Already done."},
      {"stop!", "Stop!"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_text(c.words), c.text) << c.words;
}

}  // namespace
}  // namespace vocette::reference
