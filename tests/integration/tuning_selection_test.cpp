// SPDX-License-Identifier: GPL-3.0-or-later
// Back-end selection against real worker processes (the scriptable test worker), real
// benchmark recordings made by espeak-ng and sox, and a real cache file under a private
// XDG_CACHE_HOME.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "benchmark_fixtures.h"
#include "scratch_dir.h"
#include "tuning/cache.h"
#include "tuning/select_backend.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;

// g_get_user_cache_dir() is read once per process, so the whole binary shares one
// private cache home; each test starts with it empty.
class TuningSelectionTest : public ::testing::Test {
 protected:
  // Runs before the first test, so XDG_CACHE_HOME is in place before anything in this binary asks
  // for default_cache_path(). Set later, it could come after GLib has settled on the user's own
  // cache directory. The recordings are made once here and shared by the tests.
  static void SetUpTestSuite() {
    home_ = new test::ScratchDir();
    g_setenv("XDG_CACHE_HOME", (home_->path() / "xdg-cache").c_str(), TRUE);
    fixtures_ = home_->path() / "benchmark";
    auto made = test::make_benchmark_fixtures(fixtures_);
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  // The cache home is shared by the whole binary, so a choice stored by one test would answer the
  // next one as "cached" unless it is removed here. remove_all() on a directory that does not
  // exist is not an error.
  void SetUp() override {
    ASSERT_NE(home_, nullptr);
    std::filesystem::remove_all(home_->path() / "xdg-cache");
    model_ = scratch_.path() / "model.bin";
    control("");
  }

  // The test worker reads its behaviour from its "model" file.
  void control(const std::string& text) { std::ofstream(model_, std::ios::trunc) << text; }

  // The processor count is injected, so the candidates do not depend on the machine: 4 gives cpu
  // 4, gpu 4, cpu 2; 16 gives cpu 4, gpu 4, cpu 8, cpu 2; 2 gives just cpu 2 and gpu 2. States
  // made here share one cache path, so a second state stands for a later session.
  TuningState make_state(unsigned processors = 4) {
    TuningState::Options options;
    options.fixture_dir = fixtures_;
    options.worker_path = TEST_WORKER_PATH;
    options.cache_path = default_cache_path();
    // Captured by value: the function outlives this call, and a reference to the parameter would
    // dangle.
    options.processors = [processors] { return processors; };
    return TuningState(std::move(options));
  }

  // Zero threads leaves the count to the selection code. The callback holds a pointer to the
  // fixture, so a request must not be used after its test ends.
  SelectionRequest request(const std::string& backend = "auto", std::uint32_t threads = 0,
                           const std::string& language = "en") {
    SelectionRequest r;
    r.config.model_path = model_.string();
    r.config.language = language;
    r.config.backend = backend;
    r.config.threads = threads;
    r.on_tuning_started = [this](const TuningStarted& e) { started_.push_back(e.full); };
    return r;
  }

  // Turns each measurement into one comparable word, such as "gpu4:success:warm", or "cpu2:error"
  // when there is no phase. The defaults make a missing field show up as a readable mismatch
  // instead of an exception.
  static std::vector<std::string> summary(const std::vector<nlohmann::json>& measurements) {
    std::vector<std::string> out;
    for (const auto& m : measurements) {
      out.push_back(m.value("backend", "?") + std::to_string(m.value("threads", 0)) + ":" +
                    m.value("status", "?") +
                    (m.contains("phase") ? ":" + m.value("phase", "") : ""));
    }
    return out;
  }

  static inline test::ScratchDir* home_ = nullptr;
  static inline std::filesystem::path fixtures_;
  test::ScratchDir scratch_;
  std::filesystem::path model_;
  // One entry per announced pass: false for a quick pass, true for a full one. Its size tells how
  // many passes were started, and an empty vector means that nothing was measured.
  std::vector<bool> started_;
};

TEST_F(TuningSelectionTest, QuickPassMeasuresCachesAndIsThenAnsweredFromTheCache) {
  // The worker takes 40 ms by default, 5 ms on the GPU and 70 ms with two threads. So gpu 4 must
  // win and cpu 2 must be the slowest candidate.
  control(
      "delay-ms 40\n"
      "when backend=gpu delay-ms 5\n"
      "when threads=2 delay-ms 70\n");
  auto state = make_state(4);
  auto chosen = state.select_backend(request("auto", 0, "auto"));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(*chosen, (BackendSelection{"gpu", 4}));
  EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  EXPECT_EQ(policy_word(state.policy()), "measured");
  EXPECT_EQ(started_, std::vector<bool>{false});

  // Language "auto" runs both recordings: 9 runs each; cpu 2 is stopped after its
  // third run by the early limit (its warm runs are far slower than the GPU's).
  std::vector<std::string> expected;
  for (const char* c : {"cpu4", "gpu4"}) {
    expected.push_back(std::string(c) + ":success:cold");
    for (int i = 0; i < 8; ++i) expected.push_back(std::string(c) + ":success:warm");
  }
  expected.insert(expected.end(), {"cpu2:success:cold", "cpu2:success:warm", "cpu2:success:warm"});
  EXPECT_EQ(summary(state.pass_measurements()), expected);
  const auto& first = state.pass_measurements().front();
  EXPECT_EQ(first["kind"], "benchmark");
  EXPECT_EQ(first["engine"], "resident");
  EXPECT_GT(first["audio_ms"].get<double>(), 500.0);
  // Entry 1 is the first warm run of cpu 4, which the script holds for 40 ms. A smaller figure
  // would mean that the wait was not part of the measured time.
  EXPECT_GT(state.pass_measurements()[1]["inference_ms"].get<double>(), 39.0);
  EXPECT_TRUE(state.live_transcription_verdict());

  ASSERT_TRUE(std::filesystem::exists(default_cache_path()));
  PerformanceCache cache{default_cache_path(), {}};
  // The stored choice is found even under a key that was never written. The key governs whether
  // the measurements apply, not whether the choice does.
  EXPECT_EQ(load_cached_selection(cache, "other key", 4), (BackendSelection{"gpu", 4}));

  // The next session with the same key starts at once from the cache.
  auto again = make_state(4);
  // Dropped so that the emptiness checks below speak about the second session and not about the
  // pass above.
  started_.clear();
  auto cached = again.select_backend(request("auto", 0, "auto"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, (BackendSelection{"gpu", 4}));
  EXPECT_EQ(again.policy(), TuningPolicy::Cached);
  EXPECT_TRUE(started_.empty());
  // All runs of the first pass come back from the file: 9 for cpu 4, 9 for gpu 4 and the 3 of cpu
  // 2 before it was stopped, 21 in all.
  EXPECT_EQ(again.cache().loaded_measurements.size(), 21U);
  EXPECT_TRUE(again.live_transcription_verdict());
  EXPECT_TRUE(again.pass_measurements().empty());

  // A replaced model file gives a new key: the stored choice still holds, its measurements do not.
  control("delay-ms 40\n# replaced model\n");
  EXPECT_EQ(again.select_backend(request("auto", 0, "auto")), (BackendSelection{"gpu", 4}));
  EXPECT_EQ(again.policy(), TuningPolicy::Cached);
  EXPECT_TRUE(again.cache().loaded_measurements.empty());
  // The verdict rests on measurements that match the key. With none loaded it is false, although
  // the choice itself is still the GPU.
  EXPECT_FALSE(again.live_transcription_verdict());
  EXPECT_TRUE(started_.empty());

  // A thread setting gives a new key too; the stored back end runs with the threads asked for.
  EXPECT_EQ(again.select_backend(request("auto", 2, "auto")), (BackendSelection{"gpu", 2}));
  EXPECT_EQ(again.policy(), TuningPolicy::Cached);
  EXPECT_FALSE(again.live_transcription_verdict());
  EXPECT_TRUE(started_.empty());
}

// One recognition answer with its own transcript, as the worker of either back end
// would write it; the runs of a candidate are the worker's requests in order.
std::string answer_saying(const std::string& text) {
  // Yields one line per back end, for example: when backend=cpu write
  // {"metrics":{"backend":"cpu","threads":2},"status":"success","text":"hello word"}. The metrics
  // must name the back end that was asked for, or the candidate is rejected for that instead of
  // its text. The thread count is fixed, so this suits a state with two processors. The text is
  // not escaped and must hold no quotes or backslashes.
  std::string out;
  for (const char* backend : {"cpu", "gpu"}) {
    out += std::string("when backend=") + backend + R"( write {"metrics":{"backend":")" + backend +
           R"(","threads":2},"status":"success","text":")" + text + "\"}\n";
  }
  return out;
}

TEST_F(TuningSelectionTest, TranscriptAndBackendChecksRejectCandidates) {
  // Two processors: cpu 2 then gpu 2, five runs each (cold, clean, clean, noisy, noisy).
  const std::vector<std::string> cpu_all = {"cpu2:success:cold", "cpu2:success:warm",
                                            "cpu2:success:warm", "cpu2:success:warm",
                                            "cpu2:success:warm"};
  // The first list is taken by value, so cpu_all stays intact for the other cases.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The GPU is made far faster than the CPU, so it would win on speed alone. A CPU choice in a
  // case below therefore shows that a check rejected the GPU.
  const std::string speed = "delay-ms 30\nwhen backend=gpu delay-ms 1\n";
  // One scripted request that keeps the CPU slow, so the GPU remains the faster one in cases that
  // spell out their requests.
  const std::string plain_request = "[request]\nwhen backend=cpu sleep 30\nanswer\n";
  struct Case {
    const char* name;
    std::string control;
    // In the form of summary(). The run that gets a candidate rejected is still listed, as its
    // last entry.
    std::vector<std::string> measurements;
    BackendSelection selection;
    TuningPolicy policy;
  };
  // The [request] sections answer a worker's requests in order and [default] answers those after
  // them. In the noisy case three plain answers cover the cold and the two clean runs, and the
  // fourth section gives the GPU "hello word" on the first noisy run. The GPU therefore stops
  // after four runs, while the CPU completes five.
  for (const Case& c : {
           // The GPU says the same thing in its cold and first warm runs, so it agrees with
           // itself. It is dropped after the warm run because the CPU heard something else.
           Case{"different transcript",
                speed + "when backend=gpu text goodbye world\n",
                with(cpu_all, {"gpu2:success:cold", "gpu2:success:warm"}),
                {"cpu", 2},
                TuningPolicy::Measured},
           Case{"worker fell back to the cpu",
                speed + "when backend=gpu backend cpu\n",
                // The sanitised metrics carry what the worker reported.
                with(cpu_all, {"cpu2:success:cold"}),
                {"cpu", 2},
                TuningPolicy::Measured},
           Case{"gpu differs on the noisy recording only",
                speed + "[request]\nanswer\n[request]\nanswer\n[request]\nanswer\n[request]\n" +
                    "when backend=cpu answer\n" +
                    R"(when backend=gpu write {"metrics":{"backend":"gpu","threads":2},)" +
                    R"("status":"success","text":"hello word"})" + "\n[default]\nanswer\n",
                with(cpu_all, {"gpu2:success:cold", "gpu2:success:warm", "gpu2:success:warm",
                               "gpu2:success:warm"}),
                {"cpu", 2},
                TuningPolicy::Measured},
           // Each recording is compared with what the CPU heard in that recording.
           Case{"everyone hears the noisy recording differently",
                speed + plain_request + plain_request + plain_request +
                    "[request]\nwhen backend=cpu sleep 30\n" + answer_saying("hello word") +
                    "[request]\nwhen backend=cpu sleep 30\n" + answer_saying("hello word"),
                with(cpu_all, {"gpu2:success:cold", "gpu2:success:warm", "gpu2:success:warm",
                               "gpu2:success:warm", "gpu2:success:warm"}),
                {"gpu", 2},
                TuningPolicy::Measured},
           Case{
               "first warm run differs from the cold run",
               speed + "[request]\n" + answer_saying("hello there"),
               {"cpu2:success:cold", "cpu2:success:warm", "gpu2:success:cold", "gpu2:success:warm"},
               {"cpu", 2},
               TuningPolicy::Fallback},
           // Without a CPU reference the GPU is never judged, however fast it was.
           Case{
               "second clean run differs, no reference for the gpu",
               speed +
                   "[request]\nanswer\n[request]\nanswer\n[request]\nwhen backend=gpu answer\n" +
                   R"(when backend=cpu write {"metrics":{"backend":"cpu","threads":2},)" +
                   R"("status":"success","text":"hello there"})" + "\n[default]\nanswer\n",
               {"cpu2:success:cold", "cpu2:success:warm", "cpu2:success:warm", "gpu2:success:cold",
                "gpu2:success:warm", "gpu2:success:warm", "gpu2:success:warm", "gpu2:success:warm"},
               {"cpu", 2},
               TuningPolicy::Fallback},
           Case{"cpu worker fails",
                speed + "[start]\nwhen backend=cpu exit 3\nready\n",
                {"cpu2:error", "gpu2:success:cold", "gpu2:success:warm", "gpu2:success:warm",
                 "gpu2:success:warm", "gpu2:success:warm"},
                {"cpu", 2},
                TuningPolicy::Fallback},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one cache file. Without this the choice of the previous case would be
    // returned as "cached" and the new script would never run.
    std::filesystem::remove_all(home_->path() / "xdg-cache");
    control(c.control);
    // Two processors keep the list to cpu 2 and gpu 2, and match the thread count written into the
    // scripted metrics.
    auto state = make_state(2);
    auto chosen = state.select_backend(request());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, c.selection);
    EXPECT_EQ(state.policy(), c.policy);
    EXPECT_EQ(summary(state.pass_measurements()), c.measurements);
    // The failed key is kept just for passes that ended without a usable result. A measured pass
    // leaves it empty even when the GPU was rejected.
    EXPECT_EQ(state.last_failed_key().has_value(), c.policy == TuningPolicy::Fallback);
  }
}

TEST_F(TuningSelectionTest, DeadlineDuringTheSecondCandidateEndsTheRestWithErrors) {
  // Candidates after the deadline must not even start a worker.
  const auto late_log = scratch_.path() / "late.log";
  // The five runs of cpu 4 take about 50 ms of the 1500 ms budget. The first GPU request would
  // need 5000 ms, so the deadline falls inside it. A worker started for cpu 8 or cpu 2 would leave
  // the log file behind.
  control("delay-ms 10\nwhen backend=gpu delay-ms 5000\nwhen threads=8 log " + late_log.string() +
          "\nwhen threads=2 log " + late_log.string() + "\n");
  auto state = make_state(16);
  auto r = request();
  r.budget = 1500ms;
  auto chosen = state.select_backend(r);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (BackendSelection{"cpu", 4}));
  // One completed candidate is enough for a measured result; the errors of the other three do not
  // turn it into a fallback.
  EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  EXPECT_EQ(summary(state.pass_measurements()),
            (std::vector<std::string>{"cpu4:success:cold", "cpu4:success:warm", "cpu4:success:warm",
                                      "cpu4:success:warm", "cpu4:success:warm", "gpu4:error",
                                      "cpu8:error", "cpu2:error"}));
  EXPECT_FALSE(std::filesystem::exists(late_log));
}

TEST_F(TuningSelectionTest, PassWithoutResultsFallsBackAndIsNotRepeated) {
  control("text ...\n");  // nothing alphanumeric: every candidate is rejected
  auto state = make_state(8);
  // With a thread count given, both back ends are tried at that count and no other counts are
  // added, so eight processors still give two candidates. The fallback keeps the 6 threads too.
  auto chosen = state.select_backend(request("auto", 6));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (BackendSelection{"cpu", 6}));
  EXPECT_EQ(state.policy(), TuningPolicy::Fallback);
  EXPECT_FALSE(state.live_transcription_verdict());
  EXPECT_TRUE(state.last_failed_key().has_value());
  // Each candidate ends after its cold run, since a transcript without letters or digits can never
  // serve as a result.
  EXPECT_EQ(summary(state.pass_measurements()),
            (std::vector<std::string>{"cpu6:success:cold", "gpu6:success:cold"}));
  EXPECT_EQ(started_.size(), 1U);

  // The CPU choice was stored without measurements: the next call is "cached".
  auto cached = state.select_backend(request("auto", 6));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, (BackendSelection{"cpu", 6}));
  EXPECT_EQ(state.policy(), TuningPolicy::Cached);
  EXPECT_FALSE(state.live_transcription_verdict());
  EXPECT_TRUE(state.cache().loaded_measurements.empty());
  EXPECT_EQ(started_.size(), 1U);
}

TEST_F(TuningSelectionTest, UnstorableFailedPassFallsBackAtOnceForTheSameKey) {
  std::filesystem::create_directories(home_->path() / "xdg-cache");
  // A plain file takes the name of the directory that the cache file needs, so storing the choice
  // must fail while the rest of the pass works as usual.
  std::ofstream(home_->path() / "xdg-cache" / "brenvik-whisper") << "not a directory";
  control("text ...\n");
  auto state = make_state(4);
  ASSERT_TRUE(state.select_backend(request()).has_value());
  EXPECT_EQ(state.policy(), TuningPolicy::Fallback);
  EXPECT_EQ(started_.size(), 1U);

  // Nothing could be stored, so this answer comes from the failed key that the state remembers.
  // That is why the policy is again "fallback" and not "cached" as in the test above.
  auto again = state.select_backend(request());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (BackendSelection{"cpu", 4}));
  EXPECT_EQ(state.policy(), TuningPolicy::Fallback);
  EXPECT_EQ(started_.size(), 1U) << "no second pass for the same key";
  // The list describes the latest call, so the entries of the first pass are gone.
  EXPECT_TRUE(state.pass_measurements().empty());
}

TEST_F(TuningSelectionTest, UnstorableChoiceIsMeasuredAgainNextSession) {
  std::filesystem::create_directories(home_->path() / "xdg-cache");
  std::ofstream(home_->path() / "xdg-cache" / "brenvik-whisper") << "not a directory";
  control("delay-ms 30\n");
  auto state = make_state(1);
  // The same state serves both rounds, which shows that a measured choice is not kept in memory
  // for reuse. Only the cache could have spared the second pass; remembering the key applies to
  // failed passes.
  for (int session = 0; session < 2; ++session) {
    ASSERT_TRUE(state.select_backend(request()).has_value());
    EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  }
  EXPECT_EQ(started_.size(), 2U);
}

TEST_F(TuningSelectionTest, FullTuningPendingMeasuresDespiteTheCache) {
  control("delay-ms 30\n");
  auto state = make_state(1);
  ASSERT_TRUE(state.select_backend(request()).has_value());
  EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  // Proves that a stored choice exists and would be used, so the measurement below can be put down
  // to the pending flag.
  ASSERT_TRUE(state.select_backend(request()).has_value());
  EXPECT_EQ(state.policy(), TuningPolicy::Cached);

  auto full = request();
  full.full_tuning_pending = true;
  full.budget = kFullMeasurementBudget;
  auto chosen = state.select_backend(full);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(state.policy(), TuningPolicy::Measured);
  // The cached call in between announced nothing: one quick pass, then one full pass.
  EXPECT_EQ(started_, (std::vector<bool>{false, true}));
  // cpu 1 and gpu 1, five runs each unless the GPU's early runs were slowed past the early limit.
  EXPECT_GE(state.pass_measurements().size(), 8U);
}

TEST_F(TuningSelectionTest, CancellationDuringAPassLeavesTheCacheAlone) {
  // Cancelled while the GPU worker holds its first request, whatever the machine's speed.
  const auto gpu_log = scratch_.path() / "gpu.log";
  control("delay-ms 20\nwhen backend=gpu delay-ms 30000\nwhen backend=gpu log " + gpu_log.string() +
          "\n");
  auto state = make_state(2);
  auto r = request();
  // The flag is captured by copy, and setting the copy has to reach the one in the request, so
  // copies must share their state. The wait is bounded: after 3000 rounds of 10 ms, about 30
  // seconds, the flag is set anyway, so the thread ends even if the GPU worker never logs a
  // request.
  std::thread canceller([cancel = r.cancel, gpu_log] {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream log(gpu_log);
      // The file is opened afresh each round. Until the worker creates it the stream yields an
      // empty text and the search just fails.
      const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
      if (text.find("request") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel.set();
  });
  auto chosen = state.select_backend(r);
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().kind, WorkerError::Kind::Cancelled);
  EXPECT_EQ(state.policy(), TuningPolicy::Measuring);
  // The CPU's finished runs remain visible, while the interrupted GPU request leaves no entry.
  // Even so, the completed CPU candidate is neither chosen nor stored.
  EXPECT_EQ(summary(state.pass_measurements()),
            (std::vector<std::string>{"cpu2:success:cold", "cpu2:success:warm", "cpu2:success:warm",
                                      "cpu2:success:warm", "cpu2:success:warm"}));
  EXPECT_FALSE(std::filesystem::exists(default_cache_path()));

  // A flag set before the call answers "cancelled" without changing the policy word.
  auto early = request();
  early.cancel.set();
  auto refused = state.select_backend(early);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WorkerError::Kind::Cancelled);
  EXPECT_EQ(state.policy(), TuningPolicy::Measuring);
}

TEST_F(TuningSelectionTest, PassReleasesTheRuntimesResidentRecognizer) {
  control("delay-ms 5\n");
  RecognizerSlot slot(std::string(TEST_WORKER_PATH));
  auto warm = request("cpu", 1);
  warm.config.backend = "cpu";
  const std::vector<std::uint8_t> audio(32000, 0);
  ASSERT_TRUE(slot.warm_up(warm.config, audio, CancelFlag()).has_value());
  // Without this check the final expectation would also hold if no recognizer had ever been
  // loaded.
  ASSERT_TRUE(slot.has_recognizer());

  auto state = make_state(1);
  auto r = request();
  // The request carries a bare pointer, so the slot has to outlive the call.
  r.slot = &slot;
  ASSERT_TRUE(state.select_backend(r).has_value());
  EXPECT_FALSE(slot.has_recognizer());
}

TEST_F(TuningSelectionTest, ExplicitSettingsAndRefusedRequests) {
  control("hang\n");  // none of these may start a worker
  struct Case {
    const char* name;
    std::string backend;
    std::uint32_t threads;
    unsigned processors;
    std::optional<BackendSelection> expected;
  };
  // Automatic threads give 4 on eight processors and 1 on a single one, and a request for 6 on
  // four processors is cut to 4. A count of 257 is refused, not capped, and back-end names must
  // match exactly, including case.
  for (const Case& c : {Case{"gpu automatic threads", "gpu", 0, 8, BackendSelection{"gpu", 4}},
                        Case{"gpu threads capped", "gpu", 6, 4, BackendSelection{"gpu", 4}},
                        Case{"cpu on one processor", "cpu", 0, 1, BackendSelection{"cpu", 1}},
                        Case{"threads 257", "cpu", 257, 8, std::nullopt},
                        Case{"capital backend", "GPU", 0, 8, std::nullopt},
                        Case{"empty backend", "", 0, 8, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto state = make_state(c.processors);
    auto chosen = state.select_backend(request(c.backend, c.threads));
    if (c.expected) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(*chosen, *c.expected);
      EXPECT_EQ(state.policy(), TuningPolicy::Manual);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().text(), "Invalid backend override or measurement budget");
      // The request is checked before the state changes, so a refused one leaves the policy at its
      // initial value.
      EXPECT_EQ(state.policy(), TuningPolicy::Idle);
    }
  }
  // Both ends of the budget range are refused for a quick request: a minute and a second is too
  // long, and zero is not taken to mean "no limit".
  for (auto budget : {MonotonicClock::duration(61s), MonotonicClock::duration::zero()}) {
    auto state = make_state();
    auto r = request();
    r.budget = budget;
    ASSERT_FALSE(state.select_backend(r).has_value());
  }

  // A Parakeet model directory is never measured.
  std::filesystem::create_directories(scratch_.path() / "parakeet");
  auto state = make_state(8);
  auto r = request("auto", 0);
  r.config.model_path = (scratch_.path() / "parakeet").string();
  // Although the back end is "auto", the answer is the CPU with the automatic 4 threads and the
  // policy reads as for an explicit setting.
  EXPECT_EQ(state.select_backend(r), (BackendSelection{"cpu", 4}));
  EXPECT_EQ(state.policy(), TuningPolicy::Manual);
  EXPECT_TRUE(started_.empty());
}

TEST_F(TuningSelectionTest, BrokenFixturesFallBackWithoutTouchingTheCache) {
  test::ScratchDir broken;
  // The damage is done to a copy, because the other tests share the original recordings.
  std::filesystem::copy(fixtures_, broken.path(), std::filesystem::copy_options::recursive);
  // The extra bytes change the recording that the Chinese request below needs, so it no longer
  // passes the check made before measuring.
  std::ofstream(broken.path() / "zh-short.wav", std::ios::app) << "tampered";
  // Filled in by hand because make_state() always points at the intact recordings.
  TuningState::Options options;
  options.fixture_dir = broken.path();
  options.worker_path = TEST_WORKER_PATH;
  options.cache_path = default_cache_path();
  options.processors = [] { return 4U; };
  TuningState state(std::move(options));
  control("hang\n");
  auto chosen = state.select_backend(request("auto", 0, "zh-Hans"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (BackendSelection{"cpu", 4}));
  EXPECT_EQ(state.policy(), TuningPolicy::Fallback);
  // Unlike a pass that ran and failed, this fallback records neither a failed key nor a cached
  // choice, so it does not hold back a later measurement for the same key.
  EXPECT_FALSE(state.last_failed_key().has_value());
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(std::filesystem::exists(default_cache_path()));
}

}  // namespace
}  // namespace vocette
