// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "tuning/selection_rules.h"

namespace vocette {
namespace {

using Candidates = std::vector<BackendSelection>;

// Checks the rules that decide which backend and thread count to use. measurement_candidates lists
// the configurations to time, median condenses timings, choose_selection picks a winner from the
// results, and live_verdict judges recorded runs of one configuration. normalize_transcript
// reduces text to a form that can be compared. The tests pass literal values and share no state,
// so they can run in any order.
TEST(MeasurementCandidates, DependOnProcessorsAndThreadLimit) {
  EXPECT_EQ(measurement_candidates(0, 1), (Candidates{{"cpu", 1}, {"gpu", 1}}));
  EXPECT_EQ(measurement_candidates(0, 2), (Candidates{{"cpu", 2}, {"gpu", 2}}));
  EXPECT_EQ(measurement_candidates(0, 4), (Candidates{{"cpu", 4}, {"gpu", 4}, {"cpu", 2}}));
  EXPECT_EQ(measurement_candidates(0, 6),
            (Candidates{{"cpu", 4}, {"gpu", 4}, {"cpu", 6}, {"cpu", 2}}));
  EXPECT_EQ(measurement_candidates(0, 16),
            (Candidates{{"cpu", 4}, {"gpu", 4}, {"cpu", 8}, {"cpu", 2}}));
  EXPECT_EQ(measurement_candidates(3, 16), (Candidates{{"cpu", 3}, {"gpu", 3}}));
}

TEST(ChooseSelection, GpuMustBeTenPercentFaster) {
  auto choose = [](std::vector<MeasuredResult> r) { return choose_selection(std::move(r)); };
  // The GPU must take at most 90% of the fastest CPU time. Against 200 the bar is 180, so 185
  // loses and 180 just wins.
  EXPECT_EQ(choose({{200, "cpu", 4}, {185, "gpu", 4}}), (BackendSelection{"cpu", 4}));
  EXPECT_EQ(choose({{200, "cpu", 4}, {180, "gpu", 4}}), (BackendSelection{"gpu", 4}));
  EXPECT_EQ(choose({{200, "cpu", 4}, {150, "gpu", 4}, {190, "cpu", 8}}),
            (BackendSelection{"gpu", 4}));
  // The fastest CPU result sets the bar, not the first one: 90% of 190 is 171, which 172 misses.
  EXPECT_EQ(choose({{200, "cpu", 4}, {172, "gpu", 4}, {190, "cpu", 8}}),
            (BackendSelection{"cpu", 8}));
  EXPECT_EQ(choose({{120, "gpu", 4}}), (BackendSelection{"gpu", 4}));
  // Equal medians: "cpu" before "gpu", then fewer threads.
  EXPECT_EQ(choose({{100, "cpu", 4}, {100, "cpu", 2}}), (BackendSelection{"cpu", 2}));
  // The backend decides before the thread count, so "cpu" wins although it uses more threads.
  EXPECT_EQ(choose({{100, "gpu", 2}, {100, "cpu", 4}}), (BackendSelection{"cpu", 4}));
}

TEST(Median, MiddleOrMeanOfMiddles) {
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({5}), 5.0);
  EXPECT_EQ(median({9, 1, 5}), 5.0);
  // The input need not be sorted. In order it is 1, 3, 4, 10, and the two middle values average
  // 3.5.
  EXPECT_EQ(median({4, 1, 3, 10}), 3.5);
}

TEST(NormalizeTranscript, KeepsOnlyFoldedLettersAndDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Compatibility forms are expanded as well as case folded: "½" turns into 1, a fraction slash
  // and 2, and the slash is dropped like other punctuation.
  for (const Case& c :
       {Case{"Hello, World!", "helloworld"}, Case{"  The  QUICK fox. ", "thequickfox"},
        Case{"ＡＢＣ１２３", "abc123"}, Case{"Straße", "strasse"}, Case{"ﬁne", "fine"},
        Case{"你好，世界。", "你好世界"}, Case{"½ x²", "12x2"}, Case{"...", ""}, Case{"", ""}}) {
    EXPECT_EQ(normalize_transcript(c.in), c.out) << c.in;
  }
  // Malformed UTF-8 empties the whole result; the readable part is not kept.
  EXPECT_EQ(normalize_transcript("bad \xff utf8"), "");
}

// The defaults describe a clearly fast run: 100 ms for 20 s of audio is 0.005 of real time.
nlohmann::json warm(double inference_ms, double audio_ms = 20000, const char* backend = "cpu",
                    int threads = 4) {
  return {{"phase", "warm"},    {"status", "success"},  {"backend", backend},
          {"threads", threads}, {"audio_ms", audio_ms}, {"inference_ms", inference_ms}};
}

TEST(LiveVerdict, NeedsTwoFastWarmRunsAndNoSlowOne) {
  const BackendSelection cpu4{"cpu", 4};
  std::vector<nlohmann::json> fast(10, warm(100));
  EXPECT_TRUE(live_verdict(fast, cpu4));
  auto one_slow = fast;
  // 301 ms is just 0.015 of real time, so it is the absolute time that fails. One such run
  // outweighs nine fast ones.
  one_slow[7] = warm(301);
  EXPECT_FALSE(live_verdict(one_slow, cpu4));
  EXPECT_FALSE(live_verdict({}, cpu4));
  EXPECT_FALSE(live_verdict({warm(100)}, cpu4));
  EXPECT_FALSE(live_verdict({warm(100), warm(60, 2000)}, cpu4)) << "0.03 of real time is too slow";
  // 50 ms for 2 s of audio is 0.025 of real time, which still passes.
  EXPECT_TRUE(live_verdict({warm(100), warm(50, 2000)}, cpu4));

  // Only warm, successful runs of the chosen configuration count.
  auto cold = warm(900);
  cold["phase"] = "cold";
  auto failed = warm(900);
  failed["status"] = "error";
  // The four slow runs are cold, failed, on another backend or with another thread count. Ignoring
  // them leaves exactly the two fast runs needed.
  EXPECT_TRUE(live_verdict(
      {cold, failed, warm(900, 20000, "gpu"), warm(900, 20000, "cpu", 8), warm(100), warm(100)},
      cpu4));
  EXPECT_FALSE(live_verdict({warm(900, 20000, "gpu"), warm(100)}, cpu4));

  // A counted run with a missing or non-positive figure ends the verdict.
  auto no_audio = warm(100);
  no_audio.erase("audio_ms");
  // The two fast runs would pass alone, so the third causes each refusal here: a missing figure, a
  // zero, then a number stored as text.
  EXPECT_FALSE(live_verdict({warm(100), warm(100), no_audio}, cpu4));
  EXPECT_FALSE(live_verdict({warm(100), warm(100), warm(0)}, cpu4));
  auto text_figure = warm(100);
  text_figure["inference_ms"] = "100";
  EXPECT_FALSE(live_verdict({warm(100), warm(100), text_figure}, cpu4));
}

}  // namespace
}  // namespace vocette
