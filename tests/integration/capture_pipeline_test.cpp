// SPDX-License-Identifier: GPL-3.0-or-later
// The real capture pipeline against a private headless PipeWire with a virtual
// microphone fed with speech synthesised by espeak-ng, and a real speech detector (the
// test worker deciding by energy).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio/capture.h"
#include "capture_fixtures.h"
#include "glib_log_watch.h"
#include "pipewire_harness.h"
#include "speech_fixture.h"
#include "wait_until.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DetectorFixture;
using test::EventRecorder;

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog.";
// Digital silence around the speech reads as rms 0; espeak's speech is far above this.
constexpr const char* kEnergyDetector = "threshold 300\n";

// The owner's side of a capture: poll on a 200 ms tick, as the service does.
template <typename Done>
void tick_until(CaptureHandle& handle, Done done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    handle.poll();
    std::this_thread::sleep_for(200ms);
  }
  handle.poll();
}

class CapturePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::PipeWireHarness::unavailable_reason()) GTEST_SKIP() << *reason;
    if (auto reason = test::speech_unavailable_reason()) GTEST_SKIP() << *reason;
    auto harness = test::PipeWireHarness::start();
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    detector_ = std::make_unique<DetectorFixture>(TEST_WORKER_PATH);
  }

  std::filesystem::path speech(double lead_s, double trail_s, double* speech_s = nullptr) {
    auto path = harness_->scratch_dir() / "sentence.wav";
    auto made = test::make_padded_speech_wav(path, kSentence, lead_s, trail_s);
    EXPECT_TRUE(made) << made.error();
    if (speech_s && made) *speech_s = *made;
    return path;
  }

  std::optional<SpeechDetector> energy_detector() {
    auto d = detector_->start(kEnergyDetector);
    EXPECT_TRUE(d) << d.error();
    if (!d) return std::nullopt;
    return std::move(*d);
  }

  std::unique_ptr<CaptureHandle> open(std::optional<SpeechDetector> detector,
                                      EventRecorder& recorder, CaptureConfig config = {}) {
    auto handle = factory_->open(config, std::move(detector), recorder.sink());
    EXPECT_TRUE(handle) << handle.error();
    return handle ? std::move(*handle) : nullptr;
  }

  std::unique_ptr<test::PipeWireHarness> harness_;
  std::unique_ptr<DetectorFixture> detector_;
  std::unique_ptr<CaptureFactory> factory_ = make_gst_capture_factory();
};

TEST_F(CapturePipelineTest, SpokenSentenceBecomesOneSilenceSegment) {
  double speech_s = 0;
  auto file = speech(1.0, 2.0, &speech_s);
  ASSERT_GT(speech_s, 1.0);
  EventRecorder recorder;
  auto opened = Clock::now();
  auto handle = open(energy_detector(), recorder);
  ASSERT_TRUE(handle);

  ASSERT_TRUE(harness_->play(file));
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Segment>() > 0; }, 5000ms);
  handle->stop(false);
  auto captured = Clock::now() - opened;

  auto events = recorder.events();
  auto segments = recorder.all<CaptureEvent::Segment>();
  ASSERT_EQ(segments.size(), 1u) << test::describe(events);
  EXPECT_EQ(segments[0].reason, EndpointReason::Silence);
  // The utterance holds the sentence, up to 0.35 s of pre-roll and about 0.8 s of
  // trailing silence; espeak's pauses between words never end it early.
  const double seconds = segments[0].audio.size() / 32000.0;
  EXPECT_GT(seconds, speech_s + 0.5) << "sentence " << speech_s << " s";
  EXPECT_LT(seconds, speech_s + 1.5) << "sentence " << speech_s << " s";
  EXPECT_GE(segments[0].endpoint_ms, 800.0);
  EXPECT_LT(segments[0].endpoint_ms, 900.0);
  EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 0u) << test::describe(events);
  EXPECT_GT(recorder.count<CaptureEvent::Level>(), 10u);
  // Levels come at most every 80 ms of capture time (exact spacing is a unit test's).
  EXPECT_LE(recorder.count<CaptureEvent::Level>(), static_cast<std::size_t>(captured / 80ms) + 1);
  EXPECT_GT(detector_->requests(), 50);
}

TEST_F(CapturePipelineTest, MicrophoneTestDeliversOnlyLevelAndNoSpeech) {
  auto file = speech(0.5, 0.5);
  EventRecorder recorder;
  auto handle = open(std::nullopt, recorder);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(harness_->play(file));
  // NoSpeech comes 8 s after the capture opened.
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::NoSpeech>() > 0; }, 12000ms);
  handle->stop(true);

  double loudest = 0;
  for (const auto& e : recorder.events()) {
    if (auto* level = e.get_if<CaptureEvent::Level>()) {
      loudest = std::max(loudest, level->value);
    } else {
      EXPECT_TRUE(e.is<CaptureEvent::NoSpeech>()) << "unexpected " << test::event_name(e);
    }
  }
  EXPECT_EQ(recorder.count<CaptureEvent::NoSpeech>(), 1u);
  EXPECT_GT(loudest, 0.5) << "the spoken sentence should register on the meter";
}

TEST_F(CapturePipelineTest, StopMidSentenceFlushesAFinishSegmentOnlyWithFlush) {
  auto file = speech(0.3, 0.0);
  enum class End { StopWithFlush, StopWithoutFlush, Drop };
  for (End end : {End::StopWithFlush, End::StopWithoutFlush, End::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    EventRecorder recorder;
    auto detector = energy_detector();
    ASSERT_TRUE(detector);
    pid_t worker = detector->worker_pid();
    auto handle = open(std::move(detector), recorder);
    ASSERT_TRUE(handle);
    auto player = harness_->start_playing(file);
    ASSERT_TRUE(player) << player.error();
    // Stop well inside the sentence, with an utterance in progress: speech has reached
    // the meter, and the detector has had time to start an utterance.
    ASSERT_TRUE(recorder.wait_until(
        [](const std::vector<CaptureEvent>& events) {
          return std::any_of(events.begin(), events.end(), [](const CaptureEvent& e) {
            auto* level = e.get_if<CaptureEvent::Level>();
            return level && level->value > 0.5;
          });
        },
        10000ms));
    std::this_thread::sleep_for(400ms);
    handle->poll();
    if (end == End::Drop) {
      handle.reset();
    } else {
      handle->stop(end == End::StopWithFlush);
    }
    EXPECT_FALSE(test::process_alive(worker));
    auto segments = recorder.all<CaptureEvent::Segment>();
    if (end == End::StopWithFlush) {
      ASSERT_EQ(segments.size(), 1u) << test::describe(recorder.events());
      EXPECT_EQ(segments[0].reason, EndpointReason::Finish);
      EXPECT_GE(segments[0].audio.size(), 16000u);
    } else {
      EXPECT_TRUE(segments.empty()) << test::describe(recorder.events());
    }
    EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 0u) << test::describe(recorder.events());
    // Nothing follows a stop, not even a second one.
    auto count = recorder.events().size();
    if (handle) {
      handle->stop(true);
      handle->poll();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.events().size(), count);
    player->stop();
  }
}

TEST_F(CapturePipelineTest, NothingOfACaptureOutlivesItsHandleOrAFailedOpening) {
  // The sink's captures stand for everything the capture holds: the pipeline's appsink
  // keeps the handler's share of the state, which keeps the sink.
  auto token = std::make_shared<int>(0);
  auto sink = [token](CaptureEvent) {};
  {
    auto handle = factory_->open(CaptureConfig{}, std::nullopt, sink);
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(200ms);
    (*handle)->stop(true);
  }
  EXPECT_EQ(token.use_count(), 2) << "only `sink` and `token` itself may remain";
  {
    CaptureConfig config;
    config.microphone = "unplugged_microphone";
    auto handle = factory_->open(config, std::nullopt, sink);
    ASSERT_FALSE(handle);
  }
  EXPECT_EQ(token.use_count(), 2);

  // Nor do threads or file descriptors pile up over many captures, stopped, dropped or
  // failed. The first round warms up what GStreamer keeps for good (plug-ins, pools).
  auto open_and_close = [&] {
    auto stopped = factory_->open(CaptureConfig{}, energy_detector(), sink);
    ASSERT_TRUE(stopped) << stopped.error();
    std::this_thread::sleep_for(100ms);
    (*stopped)->stop(true);
    CaptureConfig config;
    config.microphone = "unplugged_microphone";
    ASSERT_FALSE(factory_->open(config, energy_detector(), sink));
    config.microphone = test::kTestMicrophone;
    auto dropped = factory_->open(config, energy_detector(), sink);
    ASSERT_TRUE(dropped) << dropped.error();
  };
  auto entries = [](const char* dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      (void)entry;
      ++n;
    }
    return n;
  };
  open_and_close();
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");
  for (int i = 0; i < 6; ++i) open_and_close();
  // Threads that have handed back their result may still be on their way out.
  for (int i = 0;
       i < 100 && (entries("/proc/self/fd") > fds || entries("/proc/self/task") > threads); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(entries("/proc/self/fd"), fds);
  EXPECT_LE(entries("/proc/self/task"), threads);
  EXPECT_EQ(token.use_count(), 2);
}

// Opens a microphone that does not exist; the opening must fail at once with the
// detector terminated and nothing delivered. Returns what went wrong, or nothing.
std::optional<std::string> open_unplugged(GstCaptureOptions options, DetectorFixture& detectors) {
  auto detector = detectors.start(kEnergyDetector);
  if (!detector) return "detector: " + detector.error();
  pid_t worker = detector->worker_pid();
  EventRecorder recorder;
  CaptureConfig config;
  config.microphone = "unplugged_microphone";
  auto started = Clock::now();
  auto handle =
      make_gst_capture_factory(options)->open(config, std::move(*detector), recorder.sink());
  auto took = Clock::now() - started;
  if (handle) return "the opening succeeded";
  if (handle.error() != "The selected microphone could not be opened") {
    return "wrong error: " + handle.error();
  }
  // pipewiresrc alone holds the opening thread for about 30 s.
  if (took > 10s) return "the opening thread was held up";
  for (int i = 0; i < 100 && test::process_alive(worker); ++i) std::this_thread::sleep_for(10ms);
  if (test::process_alive(worker)) return "the detector's worker is still running";
  if (!recorder.events().empty()) return "events: " + test::describe(recorder.events());
  return std::nullopt;
}

TEST_F(CapturePipelineTest, UnpluggedMicrophoneFailsAtOnceAndTerminatesTheDetector) {
  // A long limit, so that only the lookup can make the failure quick.
  GstCaptureOptions options;
  options.state_change_limit = 20s;
  auto failure = open_unplugged(options, *detector_);
  EXPECT_FALSE(failure) << *failure;
}

TEST_F(CapturePipelineTest, BoundedStartIsTheBackstopWhenTheLookupIsSkipped) {
  // Without the device lookup pipewiresrc itself blocks; the opening must still return
  // within its limit. The abandoned start lingers in the background for a minute and a
  // half holding PipeWire's shared connection, so it runs in a child process.
  GstCaptureOptions options;
  options.check_microphone_exists = false;
  options.state_change_limit = 1000ms;
  EXPECT_EXIT(
      {
        auto failure = open_unplugged(options, *detector_);
        if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
        std::fflush(stderr);
        std::_Exit(failure ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CapturePipelineTest, NamedMicrophoneIsCapturedByNameAndBySerial) {
  auto mic = harness_->add_removable_microphone("named_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto serial = harness_->node_serial("named_mic");
  ASSERT_TRUE(serial);
  for (const std::string& target : {std::string("named_mic"), *serial}) {
    SCOPED_TRACE(target);
    EventRecorder recorder;
    CaptureConfig config;
    config.microphone = target;
    auto handle = open(std::nullopt, recorder, config);
    ASSERT_TRUE(handle);
    tick_until(
        *handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 10000ms);
    EXPECT_GE(recorder.count<CaptureEvent::Level>(), 3u);
    EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 0u) << test::describe(recorder.events());
  }
}

TEST_F(CapturePipelineTest, VanishedMicrophoneIsReportedOnceByTheWatchdog) {
  auto mic = harness_->add_removable_microphone("vanishing_mic");
  ASSERT_TRUE(mic) << mic.error();
  EventRecorder recorder;
  CaptureConfig config;
  config.microphone = "vanishing_mic";
  auto handle = open(energy_detector(), recorder, config);
  ASSERT_TRUE(handle);
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 10000ms);
  ASSERT_GE(recorder.count<CaptureEvent::Level>(), 3u) << "audio was flowing before";

  // Buffers stop once the loopback is told to go, a moment before stop() returns.
  auto unplugged = Clock::now();
  mic->stop();
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Failed>() > 0; }, 9000ms);
  auto failures = recorder.all<CaptureEvent::Failed>();
  ASSERT_EQ(failures.size(), 1u) << test::describe(recorder.events());
  EXPECT_EQ(failures[0].message, "Microphone stopped providing audio; check the selected input");
  EXPECT_GE(Clock::now() - unplugged, 5s);

  // Reported once, however often the owner polls.
  for (int i = 0; i < 5; ++i) {
    handle->poll();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 1u);
  handle->stop(false);
}

TEST_F(CapturePipelineTest, SlowDetectorLosesAudioInsteadOfStallingTheStream) {
  // 100 ms per 32 ms frame: the handler falls behind for good and the appsink drops.
  auto detector = detector_->start(std::string(kEnergyDetector) + "delay-ms 100\n");
  ASSERT_TRUE(detector) << detector.error();
  EventRecorder recorder;
  auto handle = open(std::move(*detector), recorder);
  ASSERT_TRUE(handle);
  auto file = speech(0.0, 0.0);
  auto player = harness_->start_playing(file);
  ASSERT_TRUE(player) << player.error();
  // Long enough for a stalled source to trip the 5 s watchdog.
  auto until = Clock::now() + 7s;
  tick_until(
      *handle, [&] { return Clock::now() >= until; }, 8000ms);
  auto requests_before = detector_->requests();
  std::this_thread::sleep_for(500ms);
  auto requests_after = detector_->requests();
  handle->stop(false);
  EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 0u) << test::describe(recorder.events());
  EXPECT_GT(requests_after, requests_before) << "frames kept coming to the detector";
}

TEST_F(CapturePipelineTest, PollDoesNotWaitBehindASlowDetectionExchange) {
  // Each exchange holds the capture's lock for 600 ms; the owner's tick must not.
  auto detector = detector_->start(std::string(kEnergyDetector) + "delay-ms 600\n");
  ASSERT_TRUE(detector) << detector.error();
  EventRecorder recorder;
  auto handle = open(std::move(*detector), recorder);
  ASSERT_TRUE(handle);
  for (int i = 0; i < 1000 && detector_->requests() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(detector_->requests(), 1);
  // A poll that took the lock would wait for the rest of an exchange (0..600 ms) each
  // time; over 16 polls one of them would surely wait more than 400 ms.
  Clock::duration longest{};
  for (int i = 0; i < 16; ++i) {
    auto before = Clock::now();
    handle->poll();
    longest = std::max(longest, Clock::now() - before);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_LT(longest, 400ms);
  EXPECT_EQ(recorder.count<CaptureEvent::Failed>(), 0u) << test::describe(recorder.events());
  handle->stop(false);
}

TEST_F(CapturePipelineTest, DetectorFailureInTheStreamIsReportedAndPollAddsTheBusError) {
  auto detector = detector_->start(
      "[request]\nanswer\n[request]\nanswer\n[request]\nwrite {\"probability\":1.5,"
      "\"status\":\"success\"}\n");
  ASSERT_TRUE(detector) << detector.error();
  EventRecorder recorder;
  auto handle = open(std::move(*detector), recorder);
  ASSERT_TRUE(handle);
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Failed>() >= 2; }, 3000ms);
  auto failures = recorder.all<CaptureEvent::Failed>();
  ASSERT_GE(failures.size(), 1u) << test::describe(recorder.events());
  EXPECT_EQ(failures[0].message, "Invalid speech detection response");
  // The handler's ERROR stops the source, which posts an error that poll reports once;
  // the owner ignores it, having already reacted to the first Failed.
  EXPECT_EQ(failures.size(), 2u) << test::describe(recorder.events());
  EXPECT_EQ(detector_->requests(), 3);
  handle->stop(false);
}

TEST_F(CapturePipelineTest, AudioServerGoingAwayIsReportedAndStopReturns) {
  EventRecorder recorder;
  auto handle = open(energy_detector(), recorder);
  ASSERT_TRUE(handle);
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 10000ms);
  ASSERT_GE(recorder.count<CaptureEvent::Level>(), 3u);
  harness_->stop_servers();
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Failed>() > 0; }, 8000ms);
  auto failures = recorder.all<CaptureEvent::Failed>();
  ASSERT_EQ(failures.size(), 1u) << test::describe(recorder.events());
  auto started = Clock::now();
  handle->stop(false);
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST_F(CapturePipelineTest, HungAudioServerNeverHoldsTheOwnerLong) {
  // A server that stops answering with every client still connected: each call on the
  // owner's thread must come back within the state-change limit and a little more, not
  // after the minute pipewiresrc can take. The abandoned background work stays blocked
  // on the frozen server, so this runs in a child process.
  EXPECT_EXIT(
      {
        auto fail = [](const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          std::fflush(stderr);
          std::_Exit(1);
        };
        GstCaptureOptions options;
        options.state_change_limit = 1000ms;
        auto factory = make_gst_capture_factory(options);
        EventRecorder recorder;
        auto opened = factory->open(CaptureConfig{}, std::nullopt, recorder.sink());
        if (!opened) fail("open: " + opened.error());
        CaptureHandle& handle = **opened;
        tick_until(
            handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 5000ms);
        if (recorder.count<CaptureEvent::Level>() < 3) fail("no audio before the freeze");

        harness_->freeze_server();
        Clock::duration longest{};
        auto timed = [&](auto&& call) {
          auto before = Clock::now();
          call();
          longest = std::max(longest, Clock::now() - before);
        };
        auto until = Clock::now() + 10s;
        while (Clock::now() < until && recorder.count<CaptureEvent::Failed>() == 0) {
          timed([&] { handle.poll(); });
          std::this_thread::sleep_for(200ms);
        }
        if (recorder.count<CaptureEvent::Failed>() != 1) {
          fail("no single watchdog failure: " + test::describe(recorder.events()));
        }
        timed([&] { handle.stop(false); });
        timed([&] { opened->reset(); });
        // Openings while the server is frozen, by name (the device lookup hangs, and the
        // second one overlaps it) and on the default source.
        for (const char* microphone : {"test_mic", "test_mic", ""}) {
          CaptureConfig config;
          config.microphone = microphone;
          EventRecorder other;
          timed([&] {
            if (factory->open(config, std::nullopt, other.sink())) {
              fail(std::string("opened on a frozen server: '") + microphone + "'");
            }
          });
          if (!other.events().empty()) fail("events: " + test::describe(other.events()));
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        if (longest > 5s) fail("the owner was held for " + std::to_string(ms) + " ms");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The microphone lookup must leave nothing behind in the PipeWire plug-in that points
// at memory the lookup frees: the plug-in reads it when a node goes away or when its
// shared per-process connection closes, and GLib then logs criticals about an invalid
// GstDevice (or the process crashes). The tests below wait until the server lists no
// connection of this process any more, the last moment the plug-in could do so.
bool all_connections_closed(const test::PipeWireHarness& harness) {
  return test::wait_until([&] { return harness.has_client(getpid()) == false; }, 120s, 100ms);
}

TEST_F(CapturePipelineTest, LookupsWhileTheServerIsFrozenLeaveNothingBehindWhenItResumes) {
  test::GLibLogWatch log;
  CaptureConfig config;
  config.microphone = test::kTestMicrophone;
  EventRecorder recorder;
  auto handle = open(std::nullopt, recorder, config);
  ASSERT_TRUE(handle);
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 5000ms);
  ASSERT_GE(recorder.count<CaptureEvent::Level>(), 3u);

  // The stop outlives its limit and keeps the shared connection busy in the background
  // while both openings look the microphone up (the second one overlapping the first).
  harness_->freeze_server();
  tick_until(
      *handle, [&] { return recorder.count<CaptureEvent::Failed>() > 0; }, 10000ms);
  ASSERT_EQ(recorder.count<CaptureEvent::Failed>(), 1u) << test::describe(recorder.events());
  handle.reset();
  for (int i = 0; i < 2; ++i) {
    EventRecorder other;
    EXPECT_FALSE(factory_->open(config, std::nullopt, other.sink()));
    EXPECT_TRUE(other.events().empty()) << test::describe(other.events());
  }
  harness_->thaw_server();

  EXPECT_TRUE(all_connections_closed(*harness_));
  EXPECT_EQ(log.problems(), "");
}

TEST(CaptureWithoutASource, LookupBesideAnAbandonedDefaultOpeningLeavesNothingBehind) {
  if (auto reason = test::PipeWireHarness::unavailable_reason()) GTEST_SKIP() << *reason;
  auto harness = test::PipeWireHarness::start(test::PipeWireHarness::Microphone::None);
  ASSERT_TRUE(harness) << harness.error();
  test::GLibLogWatch log;
  auto factory = make_gst_capture_factory();

  // With no source at all the default opening gives up at the limit and goes on in the
  // background for half a minute, holding the plug-in's shared connection.
  EventRecorder recorder;
  EXPECT_FALSE(factory->open(CaptureConfig{}, std::nullopt, recorder.sink()));

  auto mic = (*harness)->add_removable_microphone("usb_mic");
  ASSERT_TRUE(mic) << mic.error();
  CaptureConfig config;
  config.microphone = "usb_mic";
  auto handle = factory->open(config, std::nullopt, recorder.sink());
  ASSERT_TRUE(handle) << handle.error();
  tick_until(
      **handle, [&] { return recorder.count<CaptureEvent::Level>() >= 3; }, 5000ms);
  EXPECT_GE(recorder.count<CaptureEvent::Level>(), 3u);
  (*handle)->stop(false);
  mic->stop();
  ASSERT_TRUE(test::wait_until([&] { return !(*harness)->node_exists("usb_mic"); }, 10s));

  EXPECT_TRUE(all_connections_closed(**harness));
  EXPECT_EQ(log.problems(), "");
}

TEST(CaptureWithoutPipeWire, OpeningFailsAndTerminatesTheDetector) {
  if (auto reason = test::PipeWireHarness::unavailable_reason()) GTEST_SKIP() << reason.value();
  auto env = test::PipeWireEnvironment::create();  // private runtime dir, no server in it
  ASSERT_TRUE(env) << env.error();
  DetectorFixture detectors(TEST_WORKER_PATH);
  for (const char* microphone : {"", "test_mic"}) {
    SCOPED_TRACE(microphone);
    auto detector = detectors.start(kEnergyDetector);
    ASSERT_TRUE(detector) << detector.error();
    pid_t worker = detector->worker_pid();
    EventRecorder recorder;
    CaptureConfig config;
    config.microphone = microphone;
    auto handle = make_gst_capture_factory()->open(config, std::move(*detector), recorder.sink());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "The selected microphone could not be opened");
    EXPECT_FALSE(test::process_alive(worker));
    EXPECT_TRUE(recorder.events().empty()) << test::describe(recorder.events());
  }
}

TEST(CaptureDetectorCheck, UnpreparedDetectorRefusesTheOpening) {
  auto env = test::PipeWireEnvironment::create();
  ASSERT_TRUE(env) << env.error();
  DetectorFixture detectors(TEST_WORKER_PATH);
  struct Case {
    const char* name;
    const char* control;
    bool kill_first;
  };
  for (auto c : {Case{"exited", "[start]\nready\nexit 0\n", false}, Case{"killed", "", true},
                 Case{"dead after a bad answer", "probability 7\n", false}}) {
    SCOPED_TRACE(c.name);
    auto detector = detectors.start(c.control);
    ASSERT_TRUE(detector) << detector.error();
    pid_t worker = detector->worker_pid();
    if (c.kill_first) kill(worker, SIGKILL);
    if (std::string(c.name) == "dead after a bad answer") {
      std::vector<std::uint8_t> frame(1024);
      ASSERT_FALSE(speech_probability(*detector, frame, CancelFlag()));
      ASSERT_TRUE(detector->dead());
    }
    // Let an exiting worker finish exiting.
    for (int i = 0; i < 100 && test::process_alive(worker); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EventRecorder recorder;
    auto handle =
        make_gst_capture_factory()->open(CaptureConfig{}, std::move(*detector), recorder.sink());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Speech detection must be prepared before opening the microphone");
    EXPECT_FALSE(test::process_alive(worker));
  }
}

}  // namespace
}  // namespace vocette
