// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmark recordings the build makes for installation load through the daemon's
// own fixture loader: real checksums in the manifest, the one audio format, and speech
// of a sensible length in both languages.
#include <gtest/gtest.h>

#include <string>

#include "tuning/fixtures.h"
#include "tuning/noisy_copy.h"

namespace vocette {
namespace {

class BenchmarkRecordingsTest : public testing::TestWithParam<const char*> {};

TEST_P(BenchmarkRecordingsTest, LoadsAndVerifies) {
  auto fixture = load_fixture(BENCHMARK_FIXTURE_DIR, GetParam());
  ASSERT_TRUE(fixture) << fixture.error();
  EXPECT_EQ(fixture->checksum.size(), 64u);
  const double seconds = static_cast<double>(fixture->pcm.size()) / 32000.0;
  // Long enough to be a sentence, short enough to keep tuning quick.
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 6.0);
  auto noisy = noisy_copy(fixture->pcm);
  ASSERT_TRUE(noisy) << noisy.error();
  EXPECT_EQ(noisy->size(), fixture->pcm.size());
}

INSTANTIATE_TEST_SUITE_P(Languages, BenchmarkRecordingsTest, testing::Values("en", "zh-Hant"));

}  // namespace
}  // namespace vocette
