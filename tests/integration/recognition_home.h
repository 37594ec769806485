// SPDX-License-Identifier: GPL-3.0-or-later
// One private cache home and one set of espeak-ng benchmark recordings per test binary:
// g_get_user_cache_dir() is read once per process, and the recordings take a while to make.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "audio/segmentation.h"
#include "benchmark_fixtures.h"
#include "scratch_dir.h"
#include "tuning/fixtures.h"

namespace vocette::test {

struct RecognitionHome {
  explicit RecognitionHome(const std::string& prefix) : dir(prefix) {
    g_setenv("XDG_CACHE_HOME", cache().c_str(), TRUE);
    fixtures = dir.path() / "benchmark";
    auto made = make_benchmark_fixtures(fixtures);
    EXPECT_TRUE(made.has_value()) << made.error();
    auto loaded = load_fixture(fixtures, "en");
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    if (loaded) speech = loaded->pcm;
  }

  std::filesystem::path cache() const { return dir.path() / "cache"; }

  ScratchDir dir;
  std::filesystem::path fixtures;
  AudioBytes speech;  // the English recording's samples
};

}  // namespace vocette::test
