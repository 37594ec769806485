// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's "gpu" back end for real: whisper.cpp's Vulkan back end on Mesa's software
// Vulkan device (lavapipe), driven through the daemon's own resident recognizer, slot and
// tuning, with generated Whisper models. ggml lists a CPU-type Vulkan device only when
// GGML_VK_VISIBLE_DEVICES names it, which these tests do; the loader is pointed at
// lavapipe alone, so a machine's real GPU never takes part.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_fixtures.h"
#include "ggml_model_fixture.h"
#include "lavapipe.h"
#include "process_probe.h"
#include "worker_client/recognizer.h"
#include "scratch_dir.h"
#include "tone.h"
#include "worker_client/recognizer_slot.h"
#include "tuning/cache.h"
#include "tuning/select_backend.h"
#include "wait_until.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorker = REFERENCE_WORKER_PATH;
constexpr const char* kScript = "the quick brown fox jumps over the lazy dog";

using test::tone;

class VulkanWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto manifest = test::lavapipe_manifest();
    if (!manifest) {
      skip_ = manifest.error();
      return;
    }
    manifest_ = *manifest;
    dir_ = new test::ScratchDir("vocette-vulkan");
    g_setenv("XDG_CACHE_HOME", (dir_->path() / "xdg-cache").c_str(), TRUE);
    for (const auto& [name, vocab] : {std::pair{"english", "english"},
                                      std::pair{"multilingual", "multilingual"}}) {
      test::GgmlModelRecipe recipe;
      recipe.transcript = kScript;
      recipe.vocab = vocab;
      auto made = test::make_ggml_model(recipe, dir_->path() / (std::string(name) + ".bin"));
      if (!made) {
        error_ = made.error();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Every test starts on lavapipe, made visible.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!error_.empty()) GTEST_FAIL() << "cannot generate the test models: " << error_;
    lavapipe_.emplace(manifest_);
  }
  void TearDown() override { lavapipe_.reset(); }

  static std::string model(const std::string& name) {
    return (dir_->path() / (name + ".bin")).string();
  }
  static RecognizerConfig config(const std::string& name, const std::string& language,
                                 const std::string& backend) {
    return {model(name), language, backend, 2, 5, false, false};
  }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline fs::path manifest_;
  static inline std::string skip_;
  static inline std::string error_;
  std::optional<test::LavapipeEnvironment> lavapipe_;
};

TEST_F(VulkanWorkerTest, GpuGivesTheCpusScriptedTextAndSaysWhereItRan) {
  struct Case {
    const char* model;
    const char* language;
  };
  // "auto" with a multilingual model runs the language detection and then a beam search
  // over buffers made again since: lavapipe crashed on that until the engine's build
  // wrote every descriptor binding (scripts/patches/whisper-lavapipe-stale-descriptors.patch).
  for (const auto& c :
       {Case{"english", "en"}, Case{"multilingual", "de"}, Case{"multilingual", "auto"}}) {
    for (const char* backend : {"cpu", "gpu"}) {
      SCOPED_TRACE(std::string(c.model) + " on the " + backend);
      auto r = build_recognizer(config(c.model, c.language, backend), kWorker);
      ASSERT_TRUE(r.has_value());
      for (const char* phase : {"cold", "warm"}) {
        auto text = r->recognize(tone(3.0), CancelFlag());
        ASSERT_TRUE(text.has_value()) << text.error().text();
        EXPECT_EQ(*text, kScript);
        const auto& m = r->last_metrics();
        EXPECT_EQ(m.value("backend", ""), backend) << m.dump();
        EXPECT_EQ(m.value("phase", ""), phase);
      }
    }
  }
}

TEST_F(VulkanWorkerTest, WithoutAUsableDeviceGpuRunsOnTheCpuAndSaysSo) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;  // nullptr: unset
  };
  const Case cases[] = {
      {"lavapipe not made visible", "GGML_VK_VISIBLE_DEVICES", nullptr},
      {"no device at that index", "GGML_VK_VISIBLE_DEVICES", "7"},
      {"no driver", "VK_ICD_FILENAMES", "/nonexistent/icd.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lavapipe_.reset();
    lavapipe_.emplace(manifest_);
    if (c.value) {
      g_setenv(c.variable, c.value, TRUE);
    } else {
      g_unsetenv(c.variable);
    }
    auto r = build_recognizer(config("english", "en", "gpu"), kWorker);
    ASSERT_TRUE(r.has_value());
    auto text = r->recognize(tone(2.0), CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, kScript);
    EXPECT_EQ(r->last_metrics().value("backend", ""), "cpu") << r->last_metrics().dump();
  }
}

// A lost device ends ggml's Vulkan back end with an abort: the worker dies mid-decode.
// Here the driver is gone too, as when it is removed. The slot retries the same utterance
// on the CPU, marks it, and keeps that configuration on the CPU.
TEST_F(VulkanWorkerTest, DeviceLostMidDecodeFallsBackToTheCpuWithoutLosingTheUtterance) {
  RecognizerSlot slot(kWorker);
  const auto gpu = config("english", "en", "gpu");
  auto text = slot.recognize_with_fallback(gpu, tone(2.0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(slot.last_metrics().value("backend", ""), "gpu");
  const pid_t pid = slot.worker_pid();

  const long idle = test::cpu_ticks(pid);
  std::jthread loss([pid, idle] {
    test::wait_until([&] { return test::cpu_ticks(pid) >= idle + 5; }, 30s, 1ms);
    g_setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", TRUE);
    kill(pid, SIGABRT);
  });
  text = slot.recognize_with_fallback(gpu, tone(30.0), CancelFlag());
  loss.join();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, kScript);
  EXPECT_TRUE(slot.gpu_failed());
  EXPECT_EQ(slot.last_metrics().value("backend", ""), "cpu");
  EXPECT_EQ(slot.last_metrics().value("fallback", ""), "gpu_failed");
  EXPECT_NE(slot.worker_pid(), pid);

  // The next utterance of the session goes straight to the CPU worker.
  const pid_t cpu_worker = slot.worker_pid();
  text = slot.recognize_with_fallback(gpu, tone(2.0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(slot.worker_pid(), cpu_worker);
  EXPECT_EQ(slot.last_metrics().value("fallback", ""), "gpu_failed");
}

#ifdef PARAKEET_WORKER_PATH
// The Parakeet worker on the same device, at lengths other than its 1 s warm-up's: the
// engine makes its encoder's buffers again for each, and lavapipe crashed on the freed
// ones that ggml's reused descriptor sets still named, until the engine's build wrote
// every binding (scripts/patches/whisper-lavapipe-stale-descriptors.patch).
TEST_F(VulkanWorkerTest, ParakeetGivesItsScriptOnTheGpuAtEveryUtteranceLength) {
  constexpr const char* kParakeetScript = "Parakeet on the GPU.";
  test::GgmlModelRecipe recipe;
  recipe.kind = "parakeet";
  recipe.transcript = kParakeetScript;
  const auto model = dir_->path() / "parakeet.bin";
  ASSERT_TRUE(test::make_ggml_model(recipe, model).has_value());

  auto r =
      build_recognizer({model.string(), "auto", "gpu", 2, 5, false, false}, PARAKEET_WORKER_PATH);
  ASSERT_TRUE(r.has_value());
  for (const double seconds : {1.0, 2.0, 5.0, 3.0}) {
    SCOPED_TRACE(seconds);
    auto text = r->recognize(tone(seconds), CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, kParakeetScript);
    EXPECT_EQ(r->last_metrics().value("backend", ""), "gpu") << r->last_metrics().dump();
  }
}
#endif

// The automatic choice with both back ends really timed: lavapipe is far slower than the
// CPU back end, so the rule keeps the CPU; the cache holds both back ends' runs.
TEST_F(VulkanWorkerTest, AutomaticChoiceTimesBothBackEndsCachesThemAndKeepsTheFasterCpu) {
  const fs::path fixtures = dir_->path() / "benchmark";
  ASSERT_TRUE(test::make_benchmark_fixtures(fixtures).has_value());
  fs::remove_all(dir_->path() / "xdg-cache");
  const auto make_state = [&] {
    TuningState::Options options;
    options.fixture_dir = fixtures;
    options.worker_path = kWorker;
    options.cache_path = default_cache_path();
    options.processors = [] { return 2u; };
    return TuningState(std::move(options));
  };
  SelectionRequest request;
  request.config = config("english", "en", "auto");
  request.config.threads = 0;
  // The full pass's budget: a loaded machine must not cut the GPU's runs short.
  request.full_tuning_pending = true;
  request.budget = kFullMeasurementBudget;

  auto state = make_state();
  auto chosen = state.select_backend(request);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(*chosen, (BackendSelection{"cpu", 2}));
  EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  std::map<std::string, int> successes;
  for (const auto& m : state.pass_measurements()) {
    EXPECT_EQ(m.value("status", ""), "success") << m.dump();
    ++successes[m.value("backend", "?")];
  }
  EXPECT_EQ(successes["cpu"], 5);
  // The GPU ran at least to its third run, where the early limit may stop a slow one.
  EXPECT_GE(successes["gpu"], 3);

  request.full_tuning_pending = false;
  request.budget = kQuickMeasurementBudget;
  auto again = make_state();
  EXPECT_EQ(again.select_backend(request), (BackendSelection{"cpu", 2}));
  EXPECT_EQ(again.policy(), TuningPolicy::Cached);
  int cached_gpu_runs = 0;
  for (const auto& m : again.cache().loaded_measurements) {
    cached_gpu_runs += m.value("backend", "") == "gpu" && m.value("status", "") == "success";
  }
  EXPECT_EQ(cached_gpu_runs, successes["gpu"]);
}

}  // namespace
}  // namespace vocette
