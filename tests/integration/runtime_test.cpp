// SPDX-License-Identifier: GPL-3.0-or-later
// The recognition runtime driven as the service and the capture drive it: control
// operations from the test thread, capture events from another thread, events read from
// the channel, measurements from the log. Workers are real processes (the scriptable test
// worker as recognizer and speech detector), fixtures real espeak-ng recordings, and the
// performance cache a real file in a private cache home.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "process_probe.h"
#include "recognition_home.h"
#include "runtime/recognition_runtime.h"
#include "scratch_dir.h"
#include "stepped_clock.h"
#include "tuning/fixtures.h"
#include "wait_until.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::SteppedClock;

std::string event_name(const RuntimeEvent& e) {
  static const char* const names[] = {
      "TuningStarted", "ModelLoading", "TuningFinished", "CaptureReady", "SegmentQueued",
      "QueueFull",     "SilenceCheck", "CaptureFailed",  "Result",       "PhraseFailed",
      "SessionReady"};
  return names[e.kind.index()];
}

// Threads of this process with the recognition thread's name.
int recognition_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name == kRecognitionThreadName;
  }
  return n;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // g_get_user_cache_dir() is read once per process: one private cache home for the
  // binary, emptied before each test.
  static void SetUpTestSuite() { home_ = new test::RecognitionHome("vocette-runtime"); }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    ASSERT_NE(home_, nullptr);
    std::filesystem::remove_all(home_->cache());
    config_.worker_path = TEST_WORKER_PATH;
    config_.speech_detection_model = vad("");
    config_.benchmark_dir = home_->fixtures;
    settings_.recognition_backend = "cpu";
    settings_.recognition_threads = 2;
    settings_.language = "en";
  }

  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // The recognition worker's script, as the installed "base" model (over 999,999 bytes).
  std::string model(const std::string& script) {
    return sandbox_.control(script + "__END__\n" + std::string(1'000'000, '#'),
                            "models/ggml-base.bin");
  }
  // The speech detector's script; it logs to a sandbox of its own.
  std::string vad(const std::string& script) { return vad_sandbox_.control(script, "vad.bin"); }

  void start_runtime(std::function<unsigned()> processors = [] { return 4u; }) {
    RuntimeOptions options;
    options.clock = [this] { return clock_.now(); };
    options.pop_wait = 20ms;
    options.cache_path = home_->cache() / "performance.json";
    options.model_directories =
        ModelDirectories{sandbox_.dir() / "user-models", sandbox_.dir() / "models"};
    options.processors = std::move(processors);
    auto created = RecognitionRuntime::create(config_, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    runtime_ = std::move(created->runtime);
    events_.emplace(std::move(created->events));
  }

  // The next event, which must be a T.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit = 30s) {
    auto event = events_->receive(limit);
    if (!event) {
      ADD_FAILURE() << "no event within " << limit.count() << " ms";
      return std::nullopt;
    }
    if (!event->is<T>()) {
      ADD_FAILURE() << "unexpected " << event_name(*event);
      return std::nullopt;
    }
    return std::move(*event->get_if<T>());
  }

  // Starts a session and waits until its capture could open.
  Generation prepared_session() {
    const Generation g = runtime_->begin_generation(true, false);
    runtime_->start_session(g, settings_);
    auto detector = next<RuntimeEvent::CaptureReady>();
    EXPECT_TRUE(detector && detector->generation == g);
    auto loading = next<RuntimeEvent::ModelLoading>();
    EXPECT_TRUE(loading && loading->generation == g);
    auto ready = next<RuntimeEvent::SessionReady>();
    EXPECT_TRUE(ready && ready->generation == g);
    return g;
  }

  // Delivered from another thread, as the streaming thread does.
  void deliver(Generation g, CaptureEvent event) {
    std::thread([&] { runtime_->deliver_capture_event(g, std::move(event)); }).join();
  }
  void segment(Generation g, double endpoint_ms = 800.0) {
    deliver(g, CaptureEvent::Segment{home_->speech, EndpointReason::Silence, endpoint_ms});
  }
  void partial(Generation g) { deliver(g, CaptureEvent::Partial{home_->speech}); }
  // The utterance so far when the speech paused: the first `bytes` of the recording.
  void pause(Generation g, std::size_t bytes) {
    deliver(g, CaptureEvent::Pause{AudioBytes(home_->speech.begin(),
                                              home_->speech.begin() + static_cast<long>(bytes))});
  }
  std::string heard(std::size_t bytes) { return "heard " + std::to_string(bytes) + " bytes"; }

  json measurements() const {
    return json::parse(runtime_->measurement_log().report())["measurements"];
  }
  // How many logged measurements hold all of `members`.
  int count_measurements(const json& members) const {
    int n = 0;
    for (const auto& m : measurements()) {
      bool all = true;
      for (const auto& [k, v] : members.items()) all = all && m.contains(k) && m[k] == v;
      n += all;
    }
    return n;
  }
  bool wait_for_measurement(const json& members) const {
    return test::wait_until([&] { return count_measurements(members) > 0; }, 30s);
  }

  // Nothing of earlier work is still to come: the thread handles work in order, so a
  // fresh preparation's first event comes after anything earlier jobs would send.
  void expect_nothing_more() {
    const Generation g = runtime_->begin_generation(true, false);
    runtime_->start_session(g, settings_);
    auto detector = next<RuntimeEvent::CaptureReady>();
    EXPECT_TRUE(detector && detector->generation == g);
  }

  static inline test::RecognitionHome* home_ = nullptr;

  test::WorkerSandbox sandbox_;
  test::WorkerSandbox vad_sandbox_;
  SteppedClock clock_;
  RuntimeConfig config_;
  SessionSettings settings_;
  std::shared_ptr<RecognitionRuntime> runtime_;
  std::optional<EventReceiver> events_;
};

TEST_F(RuntimeTest, SessionFromPreparationToResultWithItsMeasurement) {
  model(R"(text heard {bytes} bytes
metrics {"inference_ms":12.5,"peak_rss_mib":80,"bogus":1}
)");
  settings_.recognition_backend = "auto";
  settings_.recognition_threads = 0;
  start_runtime();

  const Generation g = runtime_->begin_generation(true, false);
  runtime_->start_session(g, settings_);
  // The detector comes first, before the tuning and the model.
  auto ready = next<RuntimeEvent::CaptureReady>();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->generation, g);
  // The detector is live: it answers a frame.
  const AudioBytes frame(kSpeechFrameBytes, 0);
  EXPECT_TRUE(speech_probability(ready->detector, frame, CancelFlag{}).has_value());
  auto tuning = next<RuntimeEvent::TuningStarted>();
  ASSERT_TRUE(tuning);
  EXPECT_EQ(tuning->generation, g);
  EXPECT_FALSE(tuning->full);
  ASSERT_TRUE(next<RuntimeEvent::ModelLoading>());
  ASSERT_TRUE(next<RuntimeEvent::SessionReady>());

  segment(g, 832.0);
  auto queued = next<RuntimeEvent::SegmentQueued>();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->generation, g);
  EXPECT_EQ(runtime_->pending_finals(), 1u);

  auto result = next<RuntimeEvent::Result>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "heard " + std::to_string(home_->speech.size()) + " bytes");
  EXPECT_EQ(result->generation, g);
  EXPECT_FALSE(result->partial);
  EXPECT_NE(result->ticket, 0u);
  EXPECT_TRUE(runtime_->settle_final(g));
  EXPECT_EQ(runtime_->pending_finals(), 0u);

  // The ticket names the job's measurement: a delivery report lands on it.
  runtime_->measurement_log().register_delivery(result->ticket, result->instant);
  runtime_->measurement_log().report_delivery(result->ticket, result->instant + 7ms);
  json job;
  for (const auto& m : measurements())
    if (m.contains("delivery_ms")) job = m;
  ASSERT_FALSE(job.is_null()) << measurements().dump();
  EXPECT_EQ(job["delivery_ms"], 7.0);
  EXPECT_EQ(job["kind"], "final");
  EXPECT_EQ(job["model"], "base");
  EXPECT_EQ(job["status"], "success");
  EXPECT_EQ(job["endpoint_ms"], 832.0);
  EXPECT_EQ(job["endpoint_reason"], "silence");
  EXPECT_TRUE(job.contains("queue_ms"));
  EXPECT_EQ(job["inference_ms"], 12.5);
  EXPECT_EQ(job["peak_rss_mib"], 80.0);
  EXPECT_EQ(job["engine"], "resident");
  EXPECT_FALSE(job.contains("bogus"));

  // The pass, the warm-up and the detector start left benchmark measurements.
  EXPECT_GT(count_measurements({{"kind", "benchmark"}, {"phase", "warm"}, {"model", "base"}}), 0);
  EXPECT_EQ(count_measurements({{"kind", "benchmark"},
                                {"engine", "vad"},
                                {"backend", "cpu"},
                                {"threads", 1},
                                {"status", "success"}}),
            1);
}

TEST_F(RuntimeTest, FullTuningPassReportsItsEndWithTheTuningGeneration) {
  model("");
  settings_.recognition_backend = "auto";
  settings_.recognition_threads = 0;
  settings_.full_tuning_pending = true;
  settings_.tuning_generation = 7;
  start_runtime();

  const Generation g = runtime_->begin_generation(true, false);
  runtime_->start_session(g, settings_);
  EXPECT_TRUE(next<RuntimeEvent::CaptureReady>());
  auto tuning = next<RuntimeEvent::TuningStarted>();
  ASSERT_TRUE(tuning);
  EXPECT_TRUE(tuning->full);
  auto finished = next<RuntimeEvent::TuningFinished>();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->tuning_generation, 7u);
  EXPECT_TRUE(next<RuntimeEvent::ModelLoading>());
  EXPECT_TRUE(next<RuntimeEvent::SessionReady>());
}

TEST_F(RuntimeTest, FinalSegmentCancelsTheRunningPartial) {
  // Warm-up answers, the partial runs until cancelled, the final answers.
  model("[request]\nanswer\n[request]\nhang\n[default]\nanswer\n");
  start_runtime();
  runtime_->set_live_mode("on");
  const Generation g = prepared_session();

  partial(g);
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  auto result = next<RuntimeEvent::Result>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->partial);
  EXPECT_TRUE(wait_for_measurement({{"kind", "partial"}, {"status", "cancelled"}}));
  // The worker acknowledged the cancel, so it was kept.
  EXPECT_EQ(sandbox_.count_events("start"), 1);
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 1);
  expect_nothing_more();
}

// The speculation: the utterance so far, recognised during the pause. Its result is the
// final when the segment ends in that pause, whether it was ready before the end or
// comes after it; the segment's own audio is never decoded.
TEST_F(RuntimeTest, SpeculativeResultIsTheFinalWithItsFigures) {
  for (const bool ready_first : {true, false}) {
    SCOPED_TRACE(ready_first ? "held until the segment ends" : "decode ends after the segment");
    std::filesystem::remove(sandbox_.log_path());
    model(std::string("text heard {bytes} bytes\nmetrics {\"inference_ms\":9.5}\n") +
          "[request]\nanswer\n[request]\n" + (ready_first ? "" : "sleep 300\n") + "answer\n");
    start_runtime();
    const Generation g = prepared_session();

    pause(g, 20'000);
    ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
    if (ready_first) std::this_thread::sleep_for(100ms);
    segment(g, 800.0);
    EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
    EXPECT_EQ(runtime_->pending_finals(), 1u);
    auto result = next<RuntimeEvent::Result>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, heard(20'000));
    EXPECT_FALSE(result->partial);
    EXPECT_EQ(result->generation, g);
    json job;
    for (const auto& m : measurements())
      if (m.value("speculation", "") == "used") job = m;
    ASSERT_FALSE(job.is_null()) << measurements().dump();
    EXPECT_EQ(job["kind"], "final");
    EXPECT_EQ(job["status"], "success");
    EXPECT_EQ(job["endpoint_ms"], 800.0);
    EXPECT_EQ(job["endpoint_reason"], "silence");
    EXPECT_EQ(job["inference_ms"], 9.5);
    EXPECT_EQ(job["model"], "base");
    EXPECT_TRUE(job.contains("queue_ms"));
    // The ticket names that measurement.
    runtime_->measurement_log().register_delivery(result->ticket, result->instant);
    runtime_->measurement_log().report_delivery(result->ticket, result->instant + 3ms);
    EXPECT_EQ(count_measurements({{"speculation", "used"}, {"delivery_ms", 3.0}}), 1);
    EXPECT_EQ(sandbox_.count_events("request"), 2);  // warm-up and the pause only
    runtime_->shutdown();
    runtime_.reset();
  }
}

// Speech coming back cancels the speculation at once (the worker acknowledges and is
// kept); the utterance goes on, and its next pause is recognised afresh.
TEST_F(RuntimeTest, ResumedSpeechCancelsTheSpeculationAndTheNextPauseStartsAnother) {
  model("text heard {bytes} bytes\n[request]\nanswer\n[request]\nhang\n[default]\nanswer\n");
  start_runtime();
  const Generation g = prepared_session();

  pause(g, 20'000);
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  deliver(g, CaptureEvent::Resumed{});
  EXPECT_TRUE(wait_for_measurement(
      {{"kind", "final"}, {"status", "cancelled"}, {"speculation", "cancelled"}}));
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 1);

  pause(g, 40'000);
  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  auto result = next<RuntimeEvent::Result>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, heard(40'000));
  EXPECT_EQ(sandbox_.count_events("start"), 1);
  EXPECT_EQ(sandbox_.count_events("request"), 3);
  expect_nothing_more();
}

// Never ahead of an earlier segment: a pause while a final is recognised or waits is
// not speculated on, and its segment is recognised whole, in order.
TEST_F(RuntimeTest, SpeculationNeverJumpsTheQueue) {
  model("text heard {bytes} bytes\n[request]\nanswer\n[request]\nsleep 400\nanswer\n"
        "[default]\nanswer\n");
  start_runtime();
  const Generation g = prepared_session();
  const std::size_t whole = home_->speech.size();

  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  pause(g, 20'000);
  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  for (int i = 0; i < 2; ++i) {
    auto result = next<RuntimeEvent::Result>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, heard(whole));
  }
  EXPECT_EQ(count_measurements({{"speculation", "used"}}), 0);
  EXPECT_EQ(count_measurements({{"speculation", "cancelled"}}), 0);
}

// A live partial running when the speech pauses gives way to the speculation, and no
// partial of that utterance runs while its pause is recognised.
TEST_F(RuntimeTest, RunningPartialIsCancelledInFavourOfTheSpeculation) {
  model("text heard {bytes} bytes\n[request]\nanswer\n[request]\nhang\n[default]\nanswer\n");
  start_runtime();
  runtime_->set_live_mode("on");
  const Generation g = prepared_session();

  partial(g);
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  pause(g, 20'000);
  EXPECT_TRUE(wait_for_measurement({{"kind", "partial"}, {"status", "cancelled"}}));
  ASSERT_TRUE(sandbox_.wait_for_events("request", 3));
  partial(g);
  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  auto result = next<RuntimeEvent::Result>();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->partial);
  EXPECT_EQ(result->text, heard(20'000));
  EXPECT_EQ(sandbox_.count_events("request"), 3);
  expect_nothing_more();
}

// Segments cut at the maximum or by Finish, and every segment with the setting off, are
// recognised whole; a speculation of the same utterance is dropped as wasted work.
TEST_F(RuntimeTest, MaxDurationFinishAndTheSettingOffTakeTheNormalWay) {
  struct Case {
    const char* name;
    EndpointReason reason;
    bool speculate;
  };
  for (const Case c : {Case{"max-duration", EndpointReason::MaxDuration, true},
                       Case{"finish", EndpointReason::Finish, true},
                       Case{"setting off", EndpointReason::Silence, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sandbox_.log_path());
    model("text heard {bytes} bytes\n");
    settings_.speculative_recognition = c.speculate;
    start_runtime();
    const Generation g = prepared_session();

    pause(g, 20'000);
    if (c.speculate) {
      ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
    }
    deliver(g, CaptureEvent::Segment{home_->speech, c.reason, 100.0});
    EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
    auto result = next<RuntimeEvent::Result>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, heard(home_->speech.size()));
    EXPECT_EQ(count_measurements({{"speculation", "cancelled"}}), c.speculate ? 1 : 0);
    EXPECT_EQ(count_measurements({{"speculation", "used"}}), 0);
    runtime_->shutdown();
    runtime_.reset();
  }
}

// A stop while a speculative result is held ends it: no Result, no failure.
TEST_F(RuntimeTest, StopDropsAHeldSpeculation) {
  model("text heard {bytes} bytes\n");
  start_runtime();
  const Generation g = prepared_session();
  pause(g, 20'000);
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  runtime_->begin_generation(false, false);
  EXPECT_TRUE(wait_for_measurement({{"speculation", "cancelled"}}));
  expect_nothing_more();
}

TEST_F(RuntimeTest, StopDuringAFinalCancelsItWithoutAFailure) {
  model("[request]\nanswer\n[default]\nhang\n");
  start_runtime();
  const Generation g = prepared_session();

  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  runtime_->begin_generation(false, false);
  EXPECT_TRUE(wait_for_measurement({{"kind", "final"}, {"status", "cancelled"}}));
  EXPECT_EQ(count_measurements({{"kind", "final"}}), 1);
  expect_nothing_more();  // no PhraseFailed, no Result
}

TEST_F(RuntimeTest, SupersededPreparationEndsCancelledWithoutADetector) {
  model("");
  // The detector takes its time to get ready, long enough to be overtaken.
  config_.speech_detection_model = vad("[start]\nsleep 900\nready\n");
  start_runtime();

  const Generation g = runtime_->begin_generation(true, false);
  runtime_->start_session(g, settings_);
  ASSERT_TRUE(vad_sandbox_.wait_for_events("start", 1));
  runtime_->begin_generation(true, false);

  EXPECT_TRUE(wait_for_measurement({{"status", "cancelled"}, {"audio_ms", 0.0}}));
  const json cancelled = measurements().back();
  EXPECT_FALSE(cancelled.contains("kind"));
  // No worker is left: the detector is the preparation's first step, so no recognizer ran.
  EXPECT_TRUE(test::wait_until([] { return test::child_pids().empty(); }, 10s))
      << test::child_pids().size() << " children";
  config_.speech_detection_model = vad("");
  expect_nothing_more();  // neither CaptureReady nor PhraseFailed of the old generation
}

TEST_F(RuntimeTest, UtterancesFoundWhileTheModelLoadsWaitUpTo30SecondsAndEightOfThem) {
  struct Case {
    const char* name;
    int segments;
    std::size_t bytes;  // of each
    std::uint32_t kept;
  };
  for (const Case c : {Case{"four of 12 s: the oldest two go", 4, 12 * 32000, 2},
                       Case{"ten of 1 s: a full queue lets the oldest go", 10, 32000, 8}}) {
    SCOPED_TRACE(c.name);
    model("text heard {bytes} bytes\n[start]\nsleep 1000\nready\n");  // a slow model load
    start_runtime();
    const Generation g = runtime_->begin_generation(true, false);
    runtime_->start_session(g, settings_);
    ASSERT_TRUE(next<RuntimeEvent::CaptureReady>());
    ASSERT_TRUE(next<RuntimeEvent::ModelLoading>());
    // The preparation runs, so the queue holds only what is delivered now.
    for (int i = 0; i < c.segments; ++i) {
      deliver(g, CaptureEvent::Segment{AudioBytes(c.bytes, static_cast<std::uint8_t>(i + 1)),
                                       EndpointReason::Silence, 800.0});
      ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
    }
    EXPECT_EQ(runtime_->pending_finals(), c.kept);
    auto ready = next<RuntimeEvent::SessionReady>();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->dropped_bytes, (c.segments - c.kept) * c.bytes);
    for (std::uint32_t i = 0; i < c.kept; ++i) {
      auto result = next<RuntimeEvent::Result>();
      ASSERT_TRUE(result);
      EXPECT_EQ(result->text, "heard " + std::to_string(c.bytes) + " bytes");
    }
    EXPECT_TRUE(runtime_->is_active()) << "no QueueFull while preparing";
    runtime_->shutdown();
    runtime_.reset();
    events_.reset();
  }
}

TEST_F(RuntimeTest, LiveModeDecidesWhetherPartialsRun) {
  struct Case {
    const char* mode;
    bool partial_result;
  };
  // With manual settings the tuning gives no verdict, so "auto" stays off.
  for (const Case c : {Case{"off", false}, Case{"on", true}, Case{"auto", false}}) {
    SCOPED_TRACE(c.mode);
    model("");
    start_runtime();
    runtime_->set_live_mode(c.mode);
    const Generation g = prepared_session();
    partial(g);
    if (c.partial_result) {
      auto result = next<RuntimeEvent::Result>();
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->partial);
    }
    segment(g);
    EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
    auto result = next<RuntimeEvent::Result>();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->partial);
    EXPECT_EQ(count_measurements({{"kind", "partial"}}), c.partial_result ? 1 : 0);
    runtime_->shutdown();
    runtime_.reset();
    events_.reset();
  }
}

TEST_F(RuntimeTest, AutoLiveGoesOffAfterOneSlowPartialButNotAfterASlowFinal) {
  model("");
  settings_.recognition_backend = "auto";
  settings_.recognition_threads = 0;
  start_runtime();
  runtime_->set_live_mode("auto");
  const Generation g = runtime_->begin_generation(true, false);
  runtime_->start_session(g, settings_);
  ASSERT_TRUE(next<RuntimeEvent::CaptureReady>());
  ASSERT_TRUE(next<RuntimeEvent::TuningStarted>());
  ASSERT_TRUE(next<RuntimeEvent::ModelLoading>());
  ASSERT_TRUE(next<RuntimeEvent::SessionReady>());
  constexpr std::uint64_t kLater = 1'000'000;
  ASSERT_TRUE(runtime_->accepts_partial(g, kLater)) << "the quick pass found live speed";

  // A changed model file starts a new worker, which now takes 0.6 s per answer.
  model("delay-ms 600\n");
  segment(g);
  EXPECT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(next<RuntimeEvent::Result>());
  EXPECT_TRUE(runtime_->accepts_partial(g, kLater));

  partial(g);
  auto result = next<RuntimeEvent::Result>();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->partial);
  EXPECT_FALSE(runtime_->accepts_partial(g, kLater));
}

TEST_F(RuntimeTest, PreparationFailuresEndTheSessionWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"model removed after Start", [] {}, "The selected speech model is not installed"},
      {"worker cannot start",
       [this] {
         model("");
         config_.worker_path = (sandbox_.dir() / "no-such-worker").string();
       },
       "The recognition worker could not be started"},
      {"broken fixture",
       [this] {
         model("");
         const auto broken = sandbox_.dir() / "broken-benchmark";
         std::filesystem::copy(home_->fixtures, broken);
         std::fstream wav(broken / "en-short.wav", std::ios::in | std::ios::out | std::ios::binary);
         wav.seekp(100);
         wav.put('\x7f');
         config_.benchmark_dir = broken;
       },
       "Benchmark checksum mismatch"},
      {"detector without its ready line",
       [this] {
         model("");
         config_.speech_detection_model =
             vad("[start]\nwrite {\"status\":\"ready\",\"mode\":\"asr\"}\n");
       },
       "The recognition worker could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    start_runtime();
    const Generation g = runtime_->begin_generation(true, false);
    runtime_->start_session(g, settings_);
    // Whatever of the preparation succeeded before the failure is told first.
    std::optional<RuntimeEvent> event;
    while ((event = events_->receive(30s)) &&
           (event->is<RuntimeEvent::CaptureReady>() || event->is<RuntimeEvent::ModelLoading>())) {
    }
    ASSERT_TRUE(event && event->is<RuntimeEvent::PhraseFailed>())
        << (event ? event_name(*event) : "no event");
    auto* failed = event->get_if<RuntimeEvent::PhraseFailed>();
    EXPECT_EQ(failed->message, c.message);
    EXPECT_EQ(failed->generation, g);
    EXPECT_EQ(measurements().back(), json({{"status", "error"}, {"audio_ms", 0.0}}));
    runtime_->shutdown();
    runtime_.reset();
    events_.reset();
    std::filesystem::remove_all(sandbox_.dir() / "models");
  }
}

TEST_F(RuntimeTest, FullQueueRefusesTheFinalAndEndsTheSession) {
  model("[request]\nanswer\n[default]\nhang\n");
  start_runtime();
  const Generation g = prepared_session();

  segment(g);  // runs, and hangs
  ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  for (std::size_t i = 0; i < RuntimeQueue::kDefaultCapacity; ++i) {
    segment(g);
    ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  }
  segment(g);
  auto full = next<RuntimeEvent::QueueFull>();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->generation, g);
  EXPECT_FALSE(runtime_->is_active());
  EXPECT_EQ(runtime_->pending_finals(), RuntimeQueue::kDefaultCapacity + 1);
  // Inactive now: later segments are dropped without an event.
  segment(g);
  runtime_->begin_generation(false, false);
  expect_nothing_more();
}

TEST_F(RuntimeTest, WaitingFinalsDropPreviewsAndAStopDropsWaitingFinals) {
  // Warm-up answers; the first final takes 0.3 s; the rest answer at once.
  model("[request]\nanswer\n[request]\nsleep 300\nanswer\n[default]\nanswer\n");
  start_runtime();
  runtime_->set_live_mode("on");
  Generation g = prepared_session();

  segment(g);
  ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(sandbox_.wait_for_events("request", 2));
  segment(g);
  ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  partial(g);  // refused: a final waits
  for (int i = 0; i < 2; ++i) {
    auto result = next<RuntimeEvent::Result>();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->partial);
  }
  EXPECT_EQ(count_measurements({{"kind", "partial"}}), 0);
  EXPECT_EQ(sandbox_.count_events("request"), 3);

  // A stop while a final runs and another waits: the waiting one is never recognised.
  model("[request]\nanswer\n[request]\nsleep 300\nanswer\n[default]\nanswer\n");
  g = prepared_session();
  const int requests_before = sandbox_.count_events("request");
  segment(g);
  ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  ASSERT_TRUE(sandbox_.wait_for_events("request", requests_before + 1));
  segment(g);
  ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
  runtime_->begin_generation(false, false);
  expect_nothing_more();
  EXPECT_EQ(sandbox_.count_events("request"), requests_before + 1);
}

TEST_F(RuntimeTest, WarmWorkerIsKeptWithinTheIdleLimitReleasedAfterItAndResetOnModelChange) {
  model("");
  start_runtime();
  const json warm_up = {{"kind", "benchmark"}, {"engine", "resident"}};

  prepared_session();
  EXPECT_EQ(count_measurements(warm_up), 1);
  prepared_session();  // a minute later: the same worker, no new warm-up measurement
  EXPECT_EQ(count_measurements(warm_up), 1);
  EXPECT_EQ(sandbox_.count_events("start"), 1);

  clock_.advance(181s);
  ASSERT_TRUE(sandbox_.wait_for_events("sigterm", 1));
  prepared_session();
  EXPECT_EQ(count_measurements(warm_up), 2);
  EXPECT_EQ(sandbox_.count_events("start"), 2);

  runtime_->begin_generation(false, false);
  runtime_->model_changed();
  ASSERT_TRUE(sandbox_.wait_for_events("sigterm", 2));
  prepared_session();
  EXPECT_EQ(count_measurements(warm_up), 3);
}

TEST_F(RuntimeTest, ShutdownDuringALongRecognitionLeavesNoProcessAndNoThread) {
  for (const char* on_cancel : {"sigusr1 ack", "sigusr1 ignore"}) {
    SCOPED_TRACE(on_cancel);
    model(std::string(on_cancel) + "\n[request]\nanswer\n[default]\nhang\n");
    const int requests = sandbox_.count_events("request");
    start_runtime();
    const Generation g = prepared_session();
    segment(g);
    ASSERT_TRUE(next<RuntimeEvent::SegmentQueued>());
    ASSERT_TRUE(sandbox_.wait_for_events("request", requests + 2));
    ASSERT_EQ(recognition_threads(), 1);

    const auto before = MonotonicClock::now();
    runtime_->shutdown();
    const auto took = MonotonicClock::now() - before;
    RecordProperty(std::string("shutdown_ms_") + (on_cancel[8] == 'a' ? "ack" : "ignore"),
                   static_cast<int>(to_ms(took)));
    EXPECT_TRUE(test::child_pids().empty());
    EXPECT_EQ(recognition_threads(), 0);
    EXPECT_EQ(count_measurements({{"kind", "final"}, {"status", "cancelled"}}), 1);
    runtime_.reset();
    events_.reset();
  }
}

// A hung file system holds the thread in a system call that no cancellation reaches; a
// read of a FIFO without a writer stands in for it. Shutdown still ends within its
// limit, and the warm worker the thread owns goes with it.
TEST_F(RuntimeTest, ShutdownIsBoundedWhileTheThreadIsHeldInAFileRead) {
  model("");
  const auto fifo = sandbox_.dir() / "hung";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
  };
  auto hold = std::make_shared<Hold>();
  // Lives as long as the runtime's core, which holds this function.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> core_alive = token;
  start_runtime([hold, fifo, token] {
    if (hold->armed) {
      hold->held = true;
      char byte = 0;
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)::read(fd, &byte, 1);
        ::close(fd);
      }
    }
    return 4u;
  });
  prepared_session();
  ASSERT_EQ(test::child_pids().size(), 1u);  // the warm recognizer

  hold->armed = true;
  const Generation g = runtime_->begin_generation(true, false);
  runtime_->start_session(g, settings_);
  ASSERT_TRUE(test::wait_until([&] { return hold->held.load(); }, 30s));
  token.reset();

  const auto before = MonotonicClock::now();
  EXPECT_FALSE(runtime_->shutdown());
  const auto took = MonotonicClock::now() - before;
  // The limit, then at most 500 ms for SIGTERM and 500 ms after SIGKILL.
  EXPECT_LT(took, kShutdownJoinLimit + 1500ms);
  RecordProperty("abandoned_shutdown_ms", static_cast<int>(to_ms(took)));
  EXPECT_TRUE(test::child_pids().empty());

  // Once the read returns, the thread finds the queue closed and ends with its core.
  hold->armed = false;
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  runtime_.reset();
  events_.reset();
  EXPECT_TRUE(test::wait_until([&] { return core_alive.expired(); }, 30s));
  EXPECT_TRUE(test::wait_until([] { return recognition_threads() == 0; }, 30s));
}

}  // namespace
}  // namespace vocette
