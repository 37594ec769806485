// SPDX-License-Identifier: GPL-3.0-or-later
// The word error rate that the demo's check and the WER bench report.
#include "word_error_rate.h"

#include <gtest/gtest.h>

namespace vocette::demo {
namespace {

struct Case {
  const char* said;
  const char* heard;
  std::size_t errors;
  std::size_t words;
};

class WordErrorRateTest : public testing::TestWithParam<Case> {};

TEST_P(WordErrorRateTest, CountsEditsOverWordsSaid) {
  const auto& c = GetParam();
  const WordErrors e = word_errors(c.said, c.heard);
  EXPECT_EQ(e.errors, c.errors);
  EXPECT_EQ(e.words, c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WordErrorRateTest,
    testing::Values(
        // Case and the daemon's punctuation do not count.
        Case{"go forward ten meters", "Go forward, ten meters.", 0, 4},
        Case{"go forward ten meters", "go far in ten years", 3, 4},  // 2 substituted, 1 inserted
        Case{"go forward ten meters", "", 4, 4},                     // all deleted
        Case{"", "something", 1, 0},
        Case{"it's fine", "its fine", 1, 2}));  // apostrophes belong to the word

TEST(WordErrorRateTotals, AddUpBeforeDividing) {
  WordErrors total = word_errors("a b c d", "a b c d");
  total += word_errors("e f", "x");
  EXPECT_EQ(total.errors, 2u);
  EXPECT_EQ(total.words, 6u);
  EXPECT_DOUBLE_EQ(total.rate(), 100.0 * 2 / 6);
  EXPECT_EQ(WordErrors{}.rate(), 0.0);
}

}  // namespace
}  // namespace vocette::demo
