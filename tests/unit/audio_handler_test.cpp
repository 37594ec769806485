// SPDX-License-Identifier: GPL-3.0-or-later
// The sample handler and speech-detection stream fed by hand (no pipeline), with a
// real speech detector: the scriptable test worker.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "audio/capture_state.h"
#include "capture_fixtures.h"
#include "gst_raii.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using test::DetectorFixture;
using test::EventRecorder;

// A square wave at the given amplitude: loud enough to be speech for the energy mode.
std::vector<std::uint8_t> tone(std::size_t bytes, std::int16_t amplitude = 8000) {
  std::vector<std::uint8_t> out(bytes);
  // With an odd size the last byte stays 0 and belongs to no sample: tone(3) is one sample and
  // half of another.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    // The sign changes every 16 samples, beginning with the negative half, so a full wave is 32
    // samples long.
    std::int16_t s = ((i / 2) / 16) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
    out[i] = static_cast<std::uint8_t>(s & 0xff);
    out[i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }
  return out;
}

// A test first builds a capture with one of the make_ helpers, then moves now_ with advance() and
// pushes bytes with feed(); the results are read from recorder_ and from shared_->state. Calling a
// make_ helper again replaces both the capture and the recorder, so events never carry over from
// one case to the next.
class AudioHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { detector_ = std::make_unique<DetectorFixture>(TEST_WORKER_PATH); }
  // The capture holds the detector and a clock that reads now_, so it is let go first, while the
  // rest of the fixture still stands.
  void TearDown() override { shared_.reset(); }

  // A capture state whose clock the test moves; `detector_control` empty = no detector.
  void make_capture(const std::string* detector_control) {
    // Stays empty for a null control, which makes the capture a microphone test.
    std::optional<SpeechDetector> detector;
    if (detector_control) {
      auto started = detector_->start(*detector_control);
      // ASSERT_ macros return from the function they stand in, so this helper has to return void.
      ASSERT_TRUE(started) << started.error();
      detector = std::move(*started);
    }
    // Tests call this in a loop: the previous capture is dropped before the recorder whose sink it
    // was given is replaced.
    shared_.reset();
    recorder_ = std::make_unique<EventRecorder>();
    shared_ = std::make_shared<CaptureShared>(CaptureConfig{}, std::move(detector),
                                              recorder_->sink(), [this] { return now_; });
  }
  void make_capture(const std::string& control) { make_capture(&control); }
  // A dictation's capture before its detector: it holds what it hears. Its clock moves
  // 1 ms at every reading, so catching up takes several buffers.
  void make_holding_capture() {
    recorder_ = std::make_unique<EventRecorder>();
    CaptureConfig config;
    config.hold_until_detector = true;
    shared_ = std::make_shared<CaptureShared>(config, std::nullopt, recorder_->sink(),
                                              [this] { return now_ += 1ms; });
  }
  void attach(const std::string& control) {
    // The worker is started before the lock is taken, so the mutex is held only for the move.
    auto started = detector_->start(control);
    ASSERT_TRUE(started) << started.error();
    std::lock_guard lock(shared_->mutex);
    shared_->state.detector = std::move(*started);
  }
  // nullptr selects the pointer overload, because a pointer conversion is preferred to building a
  // string.
  void make_microphone_test() { make_capture(nullptr); }

  // Enters below handle_sample, so no GstSample is needed to test what happens to the bytes.
  GstFlowReturn feed(const std::vector<std::uint8_t>& bytes) {
    return deliver_audio(*shared_, bytes);
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  Instant now_ = Instant(1000s);
  std::unique_ptr<EventRecorder> recorder_;
  std::unique_ptr<DetectorFixture> detector_;
  std::shared_ptr<CaptureShared> shared_;
};

TEST_F(AudioHandlerTest, OddSizedBufferGivesOnlyFailedWithOrWithoutDetector) {
  for (bool with_detector : {false, true}) {
    SCOPED_TRACE(with_detector ? "detector" : "microphone test");
    if (with_detector) {
      make_capture("probability 1.0\n");
    } else {
      make_microphone_test();
    }
    // Long enough for a Level to be due, so the single event expected below shows that the bad
    // buffer was not measured at all.
    advance(200ms);
    EXPECT_EQ(feed(tone(3)), GST_FLOW_ERROR);
    auto events = recorder_->events();
    ASSERT_EQ(events.size(), 1u) << test::describe(events);
    EXPECT_EQ(events[0].get_if<CaptureEvent::Failed>()->message, "Invalid S16LE microphone data");
    if (with_detector) {
      // The buffer is turned down before any part of it is sent to the worker.
      EXPECT_EQ(detector_->requests(), 0);
    }
  }
}

TEST_F(AudioHandlerTest, HandlerMapsSampleBuffersAndRejectsSamplesWithout) {
  gst_init(nullptr, nullptr);
  make_microphone_test();
  advance(100ms);

  // 3200 bytes are 1600 samples, 100 ms at 16 kHz.
  auto bytes = tone(3200);
  GstBufferPtr buffer(gst_buffer_new_memdup(bytes.data(), bytes.size()));
  // The sample takes its own reference to the buffer, so both smart pointers release what they
  // hold.
  GstSamplePtr sample(gst_sample_new(buffer.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(handle_sample(*shared_, sample.get()), GST_FLOW_OK);
  auto levels = recorder_->all<CaptureEvent::Level>();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_GT(levels[0].value, 0.5);

  GstSamplePtr empty(gst_sample_new(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(handle_sample(*shared_, empty.get()), GST_FLOW_ERROR);
  // Still only the Level from above: a sample without a buffer returns an error but, unlike an
  // odd-sized buffer, sends no Failed event.
  EXPECT_EQ(recorder_->events().size(), 1u);
}

TEST_F(AudioHandlerTest, MicrophoneTestPushesWholeBuffersAsNonSpeech) {
  make_microphone_test();
  // 9 s of loud audio in 20 ms buffers: never an utterance, one NoSpeech at 8 s.
  for (int i = 0; i < 450; ++i) {
    advance(20ms);
    ASSERT_EQ(feed(tone(640)), GST_FLOW_OK);
  }
  // An empty buffer is accepted and adds no event to the counts below.
  EXPECT_EQ(feed({}), GST_FLOW_OK);
  std::size_t levels = 0, no_speech = 0;
  for (const auto& e : recorder_->events()) {
    if (e.is<CaptureEvent::Level>())
      ++levels;
    else if (e.is<CaptureEvent::NoSpeech>())
      ++no_speech;
    else
      ADD_FAILURE() << "unexpected " << test::event_name(e);
  }
  EXPECT_EQ(no_speech, 1u);
  // The integer division gives 112, the same as 450 buffers in whole groups of four; the last two
  // buffers complete no group.
  EXPECT_EQ(levels, 9000u / 80u);  // every fourth 20 ms buffer
  EXPECT_EQ(detector_->requests(), 0);
}

// The three vectors run in parallel: entry i of the last two is what the test expects after buffer
// i, so all three need the same length.
struct FramingCase {
  const char* name;
  std::vector<std::size_t> buffers;
  std::vector<int> requests_after;      // cumulative detector requests after each buffer
  std::vector<std::size_t> left_after;  // accumulator bytes after each buffer
};

// Without this gtest prints the case as a raw memory dump, into every test list.
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

// Adds the parameter to the common fixture, so the cases can use its make_capture and feed.
class DetectionStreamTest : public AudioHandlerTest,
                            public ::testing::WithParamInterface<FramingCase> {};

TEST_P(DetectionStreamTest, CutsBuffersIntoWholeFrames) {
  const FramingCase& c = GetParam();
  make_capture("probability 0.0\n");
  for (std::size_t i = 0; i < c.buffers.size(); ++i) {
    advance(100ms);
    ASSERT_EQ(feed(tone(c.buffers[i])), GST_FLOW_OK);
    EXPECT_EQ(detector_->requests(), c.requests_after[i]) << "after buffer " << i;
    // Released at the end of each round, so it is not held while the next buffer is fed.
    std::lock_guard lock(shared_->mutex);
    EXPECT_EQ(shared_->state.frame_accumulator.size(), c.left_after[i]) << "after buffer " << i;
  }
  // Every buffer's frames share one elapsed time, so one Level per buffer at most.
  EXPECT_LE(recorder_->count<CaptureEvent::Level>(), c.buffers.size());
  EXPECT_EQ(recorder_->count<CaptureEvent::Failed>(), 0u);
}

// A frame is 1024 bytes. In twenty_ms, 640 bytes are too few; 1280 give one frame and leave 256;
// 256 + 640 = 896 is again too few. In frames_and_rest, 3172 is three frames and 100 bytes, then
// 100 + 1000 = 1100 gives a fourth frame and leaves 76.
INSTANTIATE_TEST_SUITE_P(
    Buffers, DetectionStreamTest,
    ::testing::Values(FramingCase{"twenty_ms", {640, 640, 640}, {0, 1, 1}, {640, 256, 896}},
                      FramingCase{"one_4096", {4096}, {4}, {0}},
                      FramingCase{"frames_and_rest", {3172, 1000}, {3, 4}, {100, 76}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioHandlerTest, ProbabilityAtThresholdIsSpeech) {
  struct Case {
    const char* probability;
    bool speech;
  };
  // The threshold is 0.5 and belongs to speech; 0.4999 is the case just below it.
  for (auto c : {Case{"0.5", true}, Case{"0.4999", false}, Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.probability);
    make_capture(std::string("probability ") + c.probability + "\n");
    advance(40ms);
    // Exactly one frame, so the decision read below comes from a single answer of the worker.
    ASSERT_EQ(feed(tone(1024)), GST_FLOW_OK);
    std::lock_guard lock(shared_->mutex);
    EXPECT_EQ(shared_->state.last_speech_decision, c.speech);
  }
}

TEST_F(AudioHandlerTest, DetectorErrorOnThirdFrameDeliversOnlyFailed) {
  // Two requests get a normal answer and the third an unexpected status. The default section would
  // still answer later requests, so the second failure below cannot come from the script running
  // out.
  make_capture(
      "[request]\nanswer\n[request]\nanswer\n[request]\nwrite {\"status\":\"oops\"}\n"
      "[default]\nanswer\n");
  advance(200ms);  // the first frame's push makes a Level, which must not be delivered
  EXPECT_EQ(feed(tone(3 * 1024)), GST_FLOW_ERROR);
  auto events = recorder_->events();
  // The events of one buffer are delivered only if all its frames succeed; here the Level of the
  // first frame is given up in favour of Failed.
  ASSERT_EQ(events.size(), 1u) << test::describe(events);
  EXPECT_EQ(events[0].get_if<CaptureEvent::Failed>()->message, "Invalid speech detection response");
  EXPECT_EQ(detector_->requests(), 3);
  {
    std::lock_guard lock(shared_->mutex);
    EXPECT_TRUE(shared_->state.detector->dead());
    // The two frames already segmented are gone; only the failed one is left.
    EXPECT_EQ(shared_->state.frame_accumulator.size(), 1024u);
  }

  // The detector stays dead: the next frame fails without asking the worker.
  advance(100ms);
  // The accumulator still holds the failed frame, so there is a whole frame to classify even
  // before these bytes are added.
  EXPECT_EQ(feed(tone(1024)), GST_FLOW_ERROR);
  events = recorder_->events();
  ASSERT_EQ(events.size(), 2u) << test::describe(events);
  EXPECT_EQ(events[1].get_if<CaptureEvent::Failed>()->message, "Speech detection is not running");
  // Unchanged since the first failure, which shows that the worker was not asked again.
  EXPECT_EQ(detector_->requests(), 3);
}

// Samples that never repeat within the test, so a lost or doubled piece shows.
std::vector<std::uint8_t> counting(std::size_t bytes, std::size_t& next) {
  std::vector<std::uint8_t> out(bytes);
  // next is the caller's and carries on from call to call, so consecutive buffers join into one
  // running sequence.
  for (std::size_t i = 0; i + 1 < bytes; i += 2, ++next) {
    // The values stay between 1000 and 30999, so they fit a signed sample and are never silence.
    // After 30000 samples the sequence starts again at 1000.
    const auto s = static_cast<std::uint16_t>(1000 + next % 30000);
    out[i] = static_cast<std::uint8_t>(s & 0xff);
    out[i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
  return out;
}

TEST_F(AudioHandlerTest, HeldAudioIsClassifiedFirstThenLiveAudioFollowsWithoutGapOrRepeat) {
  struct Case {
    const char* name;
    int held_ms;
    std::size_t dropped;  // bytes the hold had to let go
  };
  // 40 s are 1,280,000 bytes at 32000 bytes a second. The hold keeps the newest 30 s, 960,000
  // bytes, so 10 s are dropped; 2 s fit in whole.
  for (const Case c : {Case{"2 s held", 2000, 0}, Case{"40 s held", 40000, 10 * 32000}}) {
    SCOPED_TRACE(c.name);
    make_holding_capture();
    std::size_t next = 0;
    std::vector<std::uint8_t> heard;
    for (int t = 0; t < c.held_ms; t += 20) {
      auto buffer = counting(640, next);
      heard.insert(heard.end(), buffer.begin(), buffer.end());
      ASSERT_EQ(feed(buffer), GST_FLOW_OK);
    }
    EXPECT_TRUE(recorder_->events().empty()) << "nothing leaves a capture before its detector";
    EXPECT_EQ(shared_->state.dropped_bytes.load(), c.dropped);
    // The hold lets go of its oldest audio, so the expected bytes lose the same amount from the
    // front.
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(c.dropped));

    attach("probability 1.0\n");  // every frame is speech: utterances hold every byte
    // One more second of live audio. It arrives while held audio is still being worked off, so it
    // has to queue behind that to keep the order.
    for (int t = 0; t < 1000; t += 20) {
      auto buffer = counting(640, next);
      heard.insert(heard.end(), buffer.begin(), buffer.end());
      ASSERT_EQ(feed(buffer), GST_FLOW_OK);
    }
    ClosedCapture closed;
    {
      std::lock_guard lock(shared_->mutex);
      // Flushing returns the utterance still open, with the bytes that do not fill a frame;
      // without it the end of the audio would be missing from the comparison.
      closed = close_capture(shared_->state, shared_->clock, true);
    }
    std::vector<std::uint8_t> segmented;
    auto events = recorder_->events();
    // The events returned by the close did not go through the sink. They are the latest ones and
    // must be appended last, or the joined audio would be out of order.
    for (auto& e : closed.events) events.push_back(std::move(e));
    for (const auto& e : events) {
      if (const auto* segment = e.get_if<CaptureEvent::Segment>())
        segmented.insert(segmented.end(), segment->audio.begin(), segment->audio.end());
    }
    EXPECT_EQ(segmented.size(), heard.size());
    EXPECT_TRUE(segmented == heard) << "the utterances are not the audio as heard";
    // Each whole frame is asked about once, whether held or live: 64000 + 32000 = 96000 bytes make
    // 93 requests, and the remaining 768 bytes make none.
    EXPECT_EQ(detector_->requests(), static_cast<int>(heard.size() / 1024));
  }
}

TEST_F(AudioHandlerTest, CloseWithFlushPushesTheTailWithTheLastDecision) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "no flush");
    make_capture("probability 1.0\n");
    // 20 speech frames start an utterance; 600 bytes wait for a whole frame.
    advance(100ms);
    ASSERT_EQ(feed(tone(20 * 1024 + 600)), GST_FLOW_OK);
    // Read before the close, which moves the detector out of the state.
    pid_t worker = shared_->state.detector->worker_pid();
    ASSERT_TRUE(test::process_alive(worker));

    ClosedCapture closed;
    {
      std::lock_guard lock(shared_->mutex);
      closed = close_capture(
          shared_->state, [this] { return now_; }, flush);
    }
    // close_capture hands the detector to its caller, so the worker is ended here, after the lock
    // has been released. It must be gone as soon as reset() returns.
    closed.detector.reset();
    EXPECT_FALSE(test::process_alive(worker));
    if (flush) {
      ASSERT_EQ(closed.events.size(), 1u) << test::describe(closed.events);
      auto* segment = closed.events[0].get_if<CaptureEvent::Segment>();
      ASSERT_NE(segment, nullptr);
      EXPECT_EQ(segment->reason, EndpointReason::Finish);
      // The 600 bytes never reached the detector; they join the utterance because the last
      // decision was speech.
      EXPECT_EQ(segment->audio.size(), 20u * 1024 + 600);
    } else {
      // Without the flush the open utterance is discarded, not returned.
      EXPECT_TRUE(closed.events.empty()) << test::describe(closed.events);
    }
    // Nothing arriving after the close reaches the sink.
    auto before = recorder_->events().size();
    // A closed capture answers FLUSHING, not ERROR, so late buffers do not count as a failure.
    EXPECT_EQ(feed(tone(2048)), GST_FLOW_FLUSHING);
    EXPECT_EQ(recorder_->events().size(), before);
  }
}

TEST(AudioWatchdog, FiresOnlyAfterMoreThanFiveSeconds) {
  const Instant last = Instant(100s);
  struct Case {
    std::chrono::nanoseconds since;
    bool fires;
  };
  // Exactly 5 s is still accepted and one nanosecond more is not. At -1 s the clock reading is
  // older than the last audio, which must not count as a long silence.
  for (auto c : {Case{0ns, false}, Case{5s, false}, Case{5s + 1ns, true}, Case{-1s, false},
                 Case{60s, true}}) {
    SCOPED_TRACE(c.since.count());
    auto verdict = no_audio_failure(last, last + c.since);
    EXPECT_EQ(verdict.has_value(), c.fires);
    if (verdict) {
      EXPECT_EQ(*verdict, "Microphone stopped providing audio; check the selected input");
    }
  }
}

}  // namespace
}  // namespace vocette

namespace vocette {
namespace {

// The message takes a copy of the error, so the error is freed here. The caller owns the message.
GstMessage* error_message(const char* text) {
  GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text);
  GstMessage* m = gst_message_new_error(nullptr, error, nullptr);
  g_error_free(error);
  return m;
}

// Has the same domain and code as error_message, so only the type of the message can tell them
// apart.
GstMessage* warning_message() {
  GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "just a warning");
  GstMessage* m = gst_message_new_warning(nullptr, error, nullptr);
  g_error_free(error);
  return m;
}

TEST(AudioBus, FirstErrorOrEndOfStreamEndsThePopping) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* name;
    // Functions instead of finished messages, because posting gives the message away to the bus;
    // each one is made at the moment it is posted.
    std::vector<std::function<GstMessage*()>> messages;
    std::optional<std::string> failure;
    std::size_t left;  // messages still on the bus afterwards
  };
  auto state_changed = [] {
    return gst_message_new_state_changed(nullptr, GST_STATE_READY, GST_STATE_PAUSED,
                                         GST_STATE_PLAYING);
  };
  auto eos = [] { return gst_message_new_eos(nullptr); };
  auto error = [] { return error_message("Could not read from resource."); };
  // Popping stops at the first message that ends the capture, and what follows it stays. In the
  // last case the error behind the end of stream is neither reported nor removed, so one message
  // is left.
  std::vector<Case> cases = {
      {"empty", {}, std::nullopt, 0},
      {"others are consumed", {state_changed, warning_message}, std::nullopt, 0},
      {"error", {state_changed, error, warning_message}, "Could not read from resource.", 1},
      {"end of stream first", {warning_message, eos, error}, "Microphone stream ended", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstPtr<GstBus> bus(gst_bus_new());
    for (const auto& make : c.messages) gst_bus_post(bus.get(), make());
    EXPECT_EQ(pop_bus_failure(bus.get()), c.failure);
    std::size_t left = 0;
    while (GstMessagePtr m{gst_bus_pop(bus.get())}) ++left;
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace vocette
