// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/segmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocette {
namespace {

using namespace std::chrono_literals;

// S16LE chunk whose every sample has the same value.
AudioBytes constant_chunk(std::size_t bytes, std::int16_t value) {
  AudioBytes out(bytes);
  // Going through the unsigned type makes the shift well defined for negative values too. The low
  // byte goes first: 3277 is 0x0CCD and is stored as CD, 0C.
  const auto u = static_cast<std::uint16_t>(value);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    out[i] = static_cast<std::uint8_t>(u & 0xff);
    out[i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

// A 32 ms frame tagged with its index, so an utterance shows which frames it holds.
AudioBytes frame(int index) {
  // The added 1 keeps frame 0 from being all zeros, which would look the same as the zero padding
  // that finish() appends.
  return constant_chunk(kSpeechFrameBytes, static_cast<std::int16_t>(index + 1));
}

// Rebuilds the audio of frames [first, first + count) for comparison. Since each frame carries its
// own sample value, a missing, extra or misplaced frame makes the comparison fail.
AudioBytes frames(int first, int count) {
  AudioBytes out;
  for (int i = first; i < first + count; ++i) {
    const AudioBytes f = frame(i);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::string repeat(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

SegmenterConfig no_partials() {
  SegmenterConfig config;
  // An hour is longer than the arrival times in these tests ever reach, so no partial falls due.
  // Pause notices are not affected by this setting.
  config.partial_interval = 1h;
  return config;
}

// An observed non-Level event and the frame whose push produced it.
struct Observed {
  int frame;
  CaptureEvent event;
};

// Pushes one frame per pattern character ('S' speech, '.' not), frame i
// arriving at i × 32 ms. Level events are left out, and so are the pause
// notices unless `pauses`.
std::vector<Observed> run(Segmenter& segmenter, const std::string& pattern, int first_frame = 0,
                          bool pauses = false) {
  std::vector<Observed> out;
  for (int i = 0; i < static_cast<int>(pattern.size()); ++i) {
    // The offset continues both the frame tags and the clock when one segmenter is run several
    // times: with first_frame 27, the first push is frame 27 at 864 ms.
    const int index = first_frame + i;
    for (auto& e :
         segmenter.push(frame(index), pattern[static_cast<std::size_t>(i)] == 'S', index * 32ms)) {
      if (e.is<CaptureEvent::Level>()) continue;
      if (!pauses && (e.is<CaptureEvent::Pause>() || e.is<CaptureEvent::Resumed>())) continue;
      out.push_back({index, std::move(e)});
    }
  }
  return out;
}

// Expected event: Segment ('S'), Partial ('P'), NoSpeech ('N'), Pause ('U') or
// Resumed ('R') at a frame;
// for audio-bearing events, the frames the audio must consist of.
struct Expected {
  // The audio range is ignored for 'N' and 'R', and the reason is checked only for 'S'. For
  // example, {28, 'S', 0, 29} means that frame 28 ended a segment made of frames 0 to 28.
  int frame;
  char kind;
  int first = 0;
  int count = 0;
  EndpointReason reason = EndpointReason::Silence;
};

std::string describe(const Observed& o) {
  std::string s = "frame " + std::to_string(o.frame) + ": ";
  if (auto* seg = o.event.get_if<CaptureEvent::Segment>()) {
    return s + "Segment " + std::string(endpoint_reason_word(seg->reason)) + " " +
           std::to_string(seg->audio.size()) + " bytes";
  }
  if (auto* p = o.event.get_if<CaptureEvent::Partial>()) {
    return s + "Partial " + std::to_string(p->audio.size()) + " bytes";
  }
  if (o.event.is<CaptureEvent::NoSpeech>()) return s + "NoSpeech";
  if (auto* p = o.event.get_if<CaptureEvent::Pause>()) {
    return s + "Pause " + std::to_string(p->audio.size()) + " bytes";
  }
  if (o.event.is<CaptureEvent::Resumed>()) return s + "Resumed";
  return s + "other";
}

// Compares the events in order. A failed ASSERT leaves only this helper, so the calling test goes
// on with its next step or scenario.
void expect_events(const std::vector<Observed>& got, const std::vector<Expected>& want) {
  std::string all;
  for (const auto& o : got) all += describe(o) + "\n";
  // The counts must agree before the loop, which indexes both lists with one counter; on a
  // mismatch the message lists everything that was observed.
  ASSERT_EQ(got.size(), want.size()) << all;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(describe(got[i]));
    EXPECT_EQ(got[i].frame, want[i].frame);
    switch (want[i].kind) {
      case 'S': {
        auto* seg = got[i].event.get_if<CaptureEvent::Segment>();
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(seg->reason, want[i].reason);
        EXPECT_TRUE(seg->audio == frames(want[i].first, want[i].count));
        break;
      }
      case 'P': {
        auto* p = got[i].event.get_if<CaptureEvent::Partial>();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->audio == frames(want[i].first, want[i].count));
        break;
      }
      case 'N':
        EXPECT_TRUE(got[i].event.is<CaptureEvent::NoSpeech>());
        break;
      case 'U': {
        auto* p = got[i].event.get_if<CaptureEvent::Pause>();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->audio == frames(want[i].first, want[i].count));
        break;
      }
      case 'R':
        EXPECT_TRUE(got[i].event.is<CaptureEvent::Resumed>());
        break;
    }
  }
}

struct Scenario {
  const char* name;
  std::string pattern;
  SegmenterConfig config;
  std::vector<Expected> events;
};

// Frame numbers follow from 32 ms per frame: a start needs 0.12 s of unbroken speech, so three
// frames (96 ms) fall short and four (128 ms) suffice. Silence of 0.8 s is 25 frames. In "SSSS"
// followed by dots, speech ends at frame 3, so frame 28 closes the segment with 29 frames.
TEST(Segmenter, FrameScenarios) {
  const auto silence = EndpointReason::Silence;
  const auto max_duration = EndpointReason::MaxDuration;
  // With 20 leading dots, speech starts at frame 23, the 10 kept frames are 14 to 23, and the end
  // comes at 23 + 25 = 48, giving 35 frames. The length limit is 375 × 1024 = 384000 bytes,
  // reached at frame 374. Partials count from the start at frame 3, so 25 frames later gives 28,
  // 53 and 78. No-speech after 8 s is 250 frames, counted from the first push or from the last
  // speech frame.
  const std::vector<Scenario> scenarios = {
      {"three speech frames are not enough", "SSS." + repeat('.', 40), no_partials(), {}},
      {"four speech frames start; silence ends it on the 25th non-speech frame",
       "SSSS" + repeat('.', 30),
       no_partials(),
       {{28, 'S', 0, 29, silence}}},
      {"an interrupted run starts over; earlier frames come along as pre-roll",
       "SSS.SSSS" + repeat('.', 30),
       no_partials(),
       {{32, 'S', 0, 33, silence}}},
      {"pre-roll holds exactly 10 frames: 6 non-speech and the 4 speech",
       repeat('.', 20) + "SSSS" + repeat('.', 30),
       no_partials(),
       {{48, 'S', 14, 35, silence}}},
      // Far into the stream a sum of 0.032 s steps would reach 0.8 s a frame late.
      {"silence ends on the 25th frame at any clock value",
       repeat('.', 221) + "SSSS" + repeat('.', 30),
       no_partials(),
       {{249, 'S', 215, 35, silence}}},
      {"continuous speech ends at 384000 bytes; the next utterance needs a new run",
       repeat('S', 380) + repeat('.', 30),
       no_partials(),
       {{374, 'S', 0, 375, max_duration}, {404, 'S', 375, 30, silence}}},
      {"partials every 0.8 s of arrival time, each a copy of the utterance so far",
       repeat('S', 80),
       {},
       {{28, 'P', 0, 29}, {53, 'P', 0, 54}, {78, 'P', 0, 79}}},
      {"a partial due on the frame that ends the utterance gives way to the segment",
       repeat('.', 221) + "SSSS" + repeat('.', 30),
       {},
       {{249, 'S', 215, 35, silence}}},
      {"a partial the frame before the silence end",
       repeat('.', 221) + "SSSS" + repeat('.', 30),
       {.silence_timeout_s = 0.832},
       {{249, 'P', 215, 35}, {250, 'S', 215, 36, silence}}},
      {"no speech for 8 s, then every further 8 s",
       repeat('.', 760),
       {},
       {{250, 'N'}, {500, 'N'}, {750, 'N'}}},
      {"no-speech interval counts from the last speech frame",
       "SSSS" + repeat('.', 300),
       no_partials(),
       {{28, 'S', 0, 29, silence}, {253, 'N'}}},
      {"a speech run too short to start does not hold off no-speech",
       repeat('.', 250) + "SS",
       no_partials(),
       {{250, 'N'}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Every scenario gets a new segmenter, because pre-roll, speech run and timers carry over from
    // push to push.
    Segmenter segmenter(s.config);
    expect_events(run(segmenter, s.pattern), s.events);
  }
}

// The speculation trigger: 6 frames (192 ms) of non-speech after an utterance of at
// least 500 ms give one Pause with the utterance so far; speech coming back gives
// Resumed, and the next pause its own Pause.
TEST(Segmenter, PauseTriggerScenarios) {
  // With 20 speech frames, the 6th non-speech frame is 25 and the 25th is 44. For "SSSS" the 500
  // ms minimum decides instead: 16000 bytes are 15.6 frames, so the Pause waits for the 16th
  // frame, which is frame 15.
  const auto silence = EndpointReason::Silence;
  SegmenterConfig trigger = no_partials();
  trigger.speculation_pause_s = 0.192;
  SegmenterConfig off = trigger;
  // A pause length of zero switches the trigger off.
  off.speculation_pause_s = 0.0;
  SegmenterConfig at_timeout = trigger;
  // Pause and silence end would both fall on the 25th non-speech frame, and there the segment
  // wins, so no Pause is seen.
  at_timeout.speculation_pause_s = 0.8;
  const std::string speech = repeat('S', 20);  // with nothing before it, 20 frames: 20480 bytes
  // In the last scenario the first segment ends at frame 44, and speech returns at 50 and counts
  // as started at 53. Ten frames of pre-roll would reach back to 44, but that frame already
  // belongs to the ended segment, so the second utterance begins at 45.
  const std::vector<Scenario> scenarios = {
      {"one Pause on the 6th non-speech frame, then the segment holds the same audio and more",
       speech + repeat('.', 30),
       trigger,
       {{25, 'U', 0, 26}, {44, 'S', 0, 45, silence}}},
      {"five non-speech frames are not a pause",
       speech + repeat('.', 5) + speech + repeat('.', 30),
       trigger,
       {{50, 'U', 0, 51}, {69, 'S', 0, 70, silence}}},
      {"speech back after a Pause: Resumed on its first frame; the next pause starts again",
       speech + repeat('.', 8) + "S" + repeat('.', 30),
       trigger,
       {{25, 'U', 0, 26}, {28, 'R'}, {34, 'U', 0, 35}, {53, 'S', 0, 54, silence}}},
      {"an utterance under 500 ms waits until its pause makes up the 500 ms",
       "SSSS" + repeat('.', 30),
       trigger,
       {{15, 'U', 0, 16}, {28, 'S', 0, 29, silence}}},
      {"no trigger", speech + repeat('.', 30), off, {{44, 'S', 0, 45, silence}}},
      {"a trigger at the silence timeout never fires", speech + repeat('.', 30), at_timeout,
       {{44, 'S', 0, 45, silence}}},
      {"each utterance has its own pause",
       speech + repeat('.', 30) + speech + repeat('.', 30),
       trigger,
       {{25, 'U', 0, 26}, {44, 'S', 0, 45, silence}, {75, 'U', 45, 31}, {94, 'S', 45, 50, silence}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Segmenter segmenter(s.config);
    expect_events(run(segmenter, s.pattern, 0, true), s.events);
  }
}

TEST(Segmenter, FinishAfterAPauseStartsTheNextUtteranceAfresh) {
  SegmenterConfig config = no_partials();
  config.speculation_pause_s = 0.192;
  Segmenter segmenter(config);
  expect_events(run(segmenter, repeat('S', 20) + repeat('.', 7), 0, true), {{25, 'U', 0, 26}});
  // The pause is open when finish() is called: seven non-speech frames have passed and the silence
  // limit has not. The reset must clear that state as well as the audio.
  ASSERT_TRUE(segmenter.finish(true).has_value());
  // Speech after the finish is a new utterance: no Resumed, and a Pause of its own.
  expect_events(run(segmenter, repeat('S', 20) + repeat('.', 6), 27, true), {{52, 'U', 27, 26}});
}

TEST(Segmenter, SilenceEndsOnThe25thNonSpeechFrameAtAnyClockValue) {
  // Steps of 37 frames spread the start of speech over about two minutes of stream time, where
  // rounding that builds up in a running clock would move the end by a frame.
  for (int lead = 0; lead < 4000; lead += 37) {
    Segmenter segmenter(no_partials());
    auto events = run(segmenter, repeat('.', lead) + "SSSS" + repeat('.', 30));
    // Long leads also produce no-speech notices, which are not the subject here.
    std::erase_if(events, [](const Observed& o) { return o.event.is<CaptureEvent::NoSpeech>(); });
    ASSERT_EQ(events.size(), 1u) << "lead " << lead;
    // The last speech frame is lead + 3, and the 25th frame after it ends the utterance.
    EXPECT_EQ(events[0].frame, lead + 3 + 25) << "lead " << lead;
    const auto* seg = events[0].event.get_if<CaptureEvent::Segment>();
    ASSERT_NE(seg, nullptr);
    // Compared for exact equality: 25 × 32 ms must come out as 800 with no rounding residue.
    EXPECT_EQ(seg->endpoint_ms, 800.0) << "lead " << lead;
  }
}

// The pre-roll limit and the speech-start run at their exact boundaries.
TEST(Segmenter, PreRollAndSpeechStartBoundaries) {
  struct Case {
    const char* name;
    std::size_t chunk;  // bytes of every chunk
    int speech_chunks;  // speech chunks it takes to start
    int kept;           // chunks the utterance starts with
  };
  // The pre-roll limit is 11200 bytes, or 350 ms. Ten chunks of 1024 make 10240 and an eleventh
  // would exceed the limit; ten of 1120 fit exactly; ten of 1122 make 11220, so nine stay. Of the
  // 3840-byte chunks two fit, since three would be 11520.
  const Case cases[] = {
      {"32 ms frames: the last 10 are kept", 1024, 4, 10},
      {"exactly 11200 bytes are kept", 1120, 4, 10},
      {"one sample more and the oldest goes", 1122, 4, 9},
      {"a chunk of exactly 0.12 s starts on its own", 3840, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter segmenter(no_partials());
    std::vector<AudioBytes> sent;
    const int total = 20 + c.speech_chunks;
    for (int i = 0; i < total; ++i) {
      sent.push_back(constant_chunk(c.chunk, static_cast<std::int16_t>(i + 1)));
      // Checked before each push, so a start that comes one chunk too early fails as well as one
      // that comes too late.
      ASSERT_FALSE(segmenter.in_speech()) << "chunk " << i;
      segmenter.push(sent.back(), i >= 20, 0ms);
    }
    ASSERT_TRUE(segmenter.in_speech());

    AudioBytes expected;
    // The utterance must open with the newest chunks, the one that triggered the start included.
    for (int i = total - c.kept; i < total; ++i) {
      expected.insert(expected.end(), sent[static_cast<std::size_t>(i)].begin(),
                      sent[static_cast<std::size_t>(i)].end());
    }
    expected.resize(std::max<std::size_t>(expected.size(), 16000), 0);  // finish pads
    auto segment = segmenter.finish(true);
    ASSERT_TRUE(segment.has_value());
    EXPECT_TRUE(segment->audio == expected) << segment->audio.size() << " bytes";
  }
}

TEST(Segmenter, MaxDurationWinsWhenSilenceAndLengthEndTogether) {
  // The same input is run under two limits. At 36000 bytes both end conditions are met by the one
  // large chunk and the length wins; at 384000 only the silence condition holds.
  for (const std::uint64_t max : {36000ull, 384000ull}) {
    SegmenterConfig config = no_partials();
    config.max_utterance_bytes = max;
    Segmenter segmenter(config);
    for (int i = 0; i < 4; ++i) segmenter.push(frame(i), true, 0ms);
    ASSERT_TRUE(segmenter.in_speech());
    // One second of non-speech in one chunk: t = 1.0 and L = 36096 at once.
    auto events = segmenter.push(constant_chunk(32000, 0), false, 50ms);
    ASSERT_EQ(events.size(), 1u);
    auto* seg = events[0].get_if<CaptureEvent::Segment>();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->reason, max == 36000 ? EndpointReason::MaxDuration : EndpointReason::Silence);
    // The chunk is not cut at the limit: 4 × 1024 + 32000 = 36096 bytes are delivered, even with a
    // maximum of 36000.
    EXPECT_EQ(seg->audio.size(), 36096u);
    EXPECT_NEAR(seg->endpoint_ms, 1000.0, 1e-9);
  }
}

// Pushes frames [first, first + count) as one burst: all share one arrival time.
std::vector<CaptureEvent> burst(Segmenter& s, int first, int count, Elapsed at,
                                bool speech = true) {
  std::vector<CaptureEvent> events;
  // This push overload appends to the given vector, so the events of the whole burst collect in
  // order.
  for (int i = first; i < first + count; ++i) s.push(frame(i), speech, at, events);
  std::erase_if(events, [](const CaptureEvent& e) { return e.is<CaptureEvent::Level>(); });
  return events;
}

// The reference time is the arrival of the frame that started the utterance, here 100 ms. At 899
// ms only 799 ms have passed, and 900 ms is the first time that qualifies. Each partial then
// becomes the new reference, so the next is due at 1700 ms and not at 1699 ms.
TEST(Segmenter, PartialsFollowArrivalTimeNotAudioTime) {
  Segmenter segmenter;
  EXPECT_TRUE(burst(segmenter, 0, 4, 100ms).empty());  // starts at frame 3, reference 100 ms
  // A stalled pipeline delivers 1.15 s of audio at once: no partial yet.
  EXPECT_TRUE(burst(segmenter, 4, 36, 500ms).empty());
  EXPECT_TRUE(burst(segmenter, 40, 4, 899ms).empty());
  // 0.8 s after the start by arrival time: one partial, from the burst's first frame.
  auto events = burst(segmenter, 44, 4, 900ms);
  ASSERT_EQ(events.size(), 1u);
  auto* partial = events[0].get_if<CaptureEvent::Partial>();
  ASSERT_NE(partial, nullptr);
  // Frames 0 to 44: the partial is cut at the first frame of the burst, before the other three are
  // pushed.
  EXPECT_TRUE(partial->audio == frames(0, 45));
  EXPECT_TRUE(burst(segmenter, 48, 4, 1699ms).empty());
  events = burst(segmenter, 52, 1, 1700ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<CaptureEvent::Partial>());
  // Arrival times that run backwards count as no time at all.
  EXPECT_TRUE(burst(segmenter, 53, 1, 1000ms).empty());
}

TEST(Segmenter, PartialWaitsFor8000Bytes) {
  Segmenter segmenter;
  for (int i = 0; i < 4; ++i) segmenter.push(frame(i), true, i * 32ms);  // 4096 bytes at 96 ms
  EXPECT_TRUE(burst(segmenter, 4, 3, 5s).empty());                       // 7168 bytes
  // Same arrival time as the burst, so no Level comes with these.
  EXPECT_TRUE(segmenter.push(constant_chunk(830, 8), true, 5s).empty());  // 7998 bytes
  // The interval ran out long ago, so only the size holds the partial back. It stays due while
  // waiting and comes with the very sample that completes 8000 bytes.
  auto events = segmenter.push(constant_chunk(2, 8), true, 5s);           // 8000 bytes
  ASSERT_EQ(events.size(), 1u);
  auto* partial = events[0].get_if<CaptureEvent::Partial>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->audio.size(), 8000u);
}

// Durations here are binary fractions, so the audio-clock sums are exact and
// each end test meets its limit exactly.
TEST(Segmenter, EndTestsHoldAtExactlyTheirLimits) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::size_t trailing_bytes;  // non-speech after a 0.125 s speech chunk
    std::optional<EndpointReason> reason;
  };
  const auto silence = EndpointReason::Silence;
  const auto max_duration = EndpointReason::MaxDuration;
  // The speech chunk adds 4000 bytes to every total: 15998 + 4000 = 19998 meets the third limit
  // with silence one sample short, and 16000 + 4000 = 20000 meets length and silence together.
  const Case cases[] = {
      {"trailing audio of exactly the timeout ends it", 384000, 16000, silence},
      {"one sample less does not", 384000, 15998, std::nullopt},
      {"a length of exactly the maximum ends it", 19998, 15998, max_duration},
      {"both limits met exactly at once: max-duration", 20000, 16000, max_duration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmenterConfig config = no_partials();
    config.silence_timeout_s = 0.5;
    config.max_utterance_bytes = c.max_bytes;
    // The case that does not end has nearly 0.5 s of non-speech in an utterance longer than 500
    // ms, which would give a Pause under a trigger such as 0.192 s and break the check for no
    // events.
    config.speculation_pause_s = 0.0;  // only the ends here
    Segmenter segmenter(config);
    // One chunk of 0.125 s exceeds the 0.12 s start threshold, so a single push begins the
    // utterance.
    ASSERT_TRUE(segmenter.push(constant_chunk(4000, 9), true, 0ms).empty());
    ASSERT_TRUE(segmenter.in_speech());
    const auto events = segmenter.push(constant_chunk(c.trailing_bytes, 0), false, 0ms);
    if (!c.reason) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* seg = events[0].get_if<CaptureEvent::Segment>();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->reason, *c.reason);
    EXPECT_EQ(seg->audio.size(), 4000 + c.trailing_bytes);
    // 32 bytes make one millisecond, so 16000 bytes are 500 ms and 15998 are 499.9375 ms.
    EXPECT_DOUBLE_EQ(seg->endpoint_ms, c.trailing_bytes / 32.0);
  }
}

TEST(Segmenter, LevelCadence) {
  // Tiny chunks every millisecond: a Level at most every 80 ms, the first at 80 ms.
  Segmenter segmenter;
  std::vector<Elapsed> times;
  // The chunks hold a single sample each, so the cadence can only come from the arrival times.
  for (int ms = 0; ms <= 1000; ++ms) {
    for (auto& e : segmenter.push(constant_chunk(2, 3277), false, ms * 1ms)) {
      ASSERT_TRUE(e.is<CaptureEvent::Level>());
      EXPECT_NEAR(e.get_if<CaptureEvent::Level>()->value, 0.7273, 1e-4);
      times.push_back(ms * 1ms);
    }
  }
  // Multiples of 80 ms from 80 to 960 fit into the first second: 960 / 80 = 12.
  ASSERT_EQ(times.size(), 12u);
  EXPECT_EQ(times.front(), 80ms);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 80ms);

  // A burst of frames sharing one arrival time yields one Level, from its first frame.
  std::vector<CaptureEvent> events;
  segmenter.push(constant_chunk(1024, 0), false, 2s, events);
  segmenter.push(constant_chunk(1024, 32767), false, 2s, events);
  ASSERT_EQ(events.size(), 1u);
  // The value is that of the silent first chunk. The loud second one arrives at the same time and
  // must neither replace it nor add a Level of its own.
  EXPECT_EQ(events[0].get_if<CaptureEvent::Level>()->value, 0.0);

  // Time running backwards emits nothing.
  EXPECT_TRUE(segmenter.push(constant_chunk(1024, 0), false, 1s).empty());
}

TEST(Segmenter, LevelComesFirstWhenAPushAlsoEndsAnUtterance) {
  Segmenter segmenter(no_partials());
  for (int i = 0; i < 4; ++i) segmenter.push(frame(i), true, 0ms);
  // At 100 ms the 80 ms level interval has passed, and the chunk's full second of non-speech ends
  // the utterance in the same push.
  auto events = segmenter.push(constant_chunk(32000, 0), false, 100ms);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is<CaptureEvent::Level>());
  EXPECT_TRUE(events[1].is<CaptureEvent::Segment>());
}

TEST(Segmenter, MicrophoneTestBuffersYieldOnlyLevelsAndNoSpeech) {
  Segmenter segmenter;
  int levels = 0;
  std::vector<Elapsed> silent;
  // Each buffer of 320 bytes lasts 10 ms, so chunks smaller than a speech frame are accepted as
  // they are.
  for (int i = 0; i <= 1700; ++i) {  // 10 ms buffers for 17 s, all non-speech
    for (auto& e : segmenter.push(constant_chunk(320, 100), false, i * 10ms)) {
      if (e.is<CaptureEvent::Level>()) {
        ++levels;
      } else {
        ASSERT_TRUE(e.is<CaptureEvent::NoSpeech>());
        silent.push_back(i * 10ms);
      }
    }
  }
  EXPECT_EQ(levels, 212);  // every 80 ms from 80 ms to 16.96 s
  // The notices depend on arrival time: the second comes 8 s after the first, and 17 s is too
  // short for a third.
  EXPECT_EQ(silent, (std::vector<Elapsed>{8s, 16s}));
}

TEST(Segmenter, EmptyChunkChangesNothing) {
  Segmenter segmenter;
  EXPECT_TRUE(segmenter.push({}, true, 5s).empty());
  // Ten seconds have passed by the clock, yet the empty chunk gives no no-speech notice either.
  EXPECT_TRUE(segmenter.push({}, false, 10s).empty());
  // Neither the level time nor the speech run moved: the next real chunk at
  // 100 ms still gets its Level, and three speech frames still do not start.
  auto events = segmenter.push(frame(0), true, 100ms);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is<CaptureEvent::Level>());
  segmenter.push(frame(1), true, 100ms);
  segmenter.push(frame(2), true, 100ms);
  // Three frames are 96 ms. Had the empty speech chunk counted toward the run, the start could
  // have come before the fourth frame.
  EXPECT_FALSE(segmenter.in_speech());
  segmenter.push(frame(3), true, 100ms);
  EXPECT_TRUE(segmenter.in_speech());
}

TEST(Segmenter, Finish) {
  struct Case {
    const char* name;
    std::size_t utterance_bytes;  // 0: still waiting
    bool flush;
    std::size_t expected_bytes;  // 0: no segment
  };
  // The padding target of 16000 bytes is 500 ms, and longer audio is left at its length. Without
  // flush the utterance is discarded, but the segmenter still goes back to waiting.
  const Case cases[] = {
      {"short utterance is padded to 500 ms", 6000, true, 16000},
      {"long enough utterance is returned as is", 20000, true, 20000},
      {"without flush nothing comes back", 20000, false, 0},
      {"while waiting nothing comes back", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter segmenter;
    AudioBytes sent;
    const std::size_t chunk = 1500;  // 46.9 ms: three make a speech start
    // For the waiting case, 3000 bytes are two chunks, or 93.75 ms, which is short of the 0.12 s
    // start threshold.
    const std::size_t total = c.utterance_bytes ? c.utterance_bytes : 3000;
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(chunk, total - done);
      // The value follows the sample offset, so each piece differs from the others and none is
      // zero.
      AudioBytes piece = constant_chunk(n, static_cast<std::int16_t>(done / 2 + 1));
      sent.insert(sent.end(), piece.begin(), piece.end());
      segmenter.push(piece, true, 0ms);
      done += n;
    }
    ASSERT_EQ(segmenter.in_speech(), c.utterance_bytes != 0);

    auto segment = segmenter.finish(c.flush);
    // Holds for every case, with or without flush: finish() leaves no utterance open.
    EXPECT_FALSE(segmenter.in_speech());
    if (c.expected_bytes == 0) {
      EXPECT_FALSE(segment.has_value());
      continue;
    }
    ASSERT_TRUE(segment.has_value());
    EXPECT_EQ(segment->reason, EndpointReason::Finish);
    EXPECT_EQ(segment->endpoint_ms, 0.0);
    // Must stop the test on a mismatch, since the comparisons below read sent.size() bytes of the
    // segment.
    ASSERT_EQ(segment->audio.size(), c.expected_bytes);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), segment->audio.begin()));
    EXPECT_TRUE(std::all_of(segment->audio.begin() + static_cast<std::ptrdiff_t>(sent.size()),
                            segment->audio.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Segmenter, FinishReportsTrailingSilenceAndResetsEverything) {
  Segmenter segmenter(no_partials());
  run(segmenter, "SSSS.....");
  auto segment = segmenter.finish(true);
  ASSERT_TRUE(segment.has_value());
  // Five trailing non-speech frames of 32 ms make 160 ms; the padding to 16000 bytes is not
  // counted as silence.
  EXPECT_NEAR(segment->endpoint_ms, 160.0, 1e-9);
  EXPECT_EQ(segment->audio.size(), 16000u);

  // Speech run and pre-roll are gone: two earlier speech frames do not count.
  run(segmenter, "SS", 20);
  // No segment comes back because two frames never started an utterance, but the call must still
  // clear them.
  EXPECT_FALSE(segmenter.finish(true).has_value());
  // If frames 20 and 21 had survived the finish, these three would bring the run to five and start
  // an utterance.
  EXPECT_TRUE(run(segmenter, "SSS", 22).empty());
  EXPECT_FALSE(segmenter.in_speech());
  // The next utterance's pre-roll holds only frames pushed after the finish.
  const auto events = run(segmenter, "S" + repeat('.', 30), 25);
  ASSERT_EQ(events.size(), 1u);
  const auto* seg = events[0].event.get_if<CaptureEvent::Segment>();
  ASSERT_NE(seg, nullptr);
  // The utterance starts at frame 25, the fourth of the new run, so its audio must open with frame
  // 22 and not with 20 or 21.
  const AudioBytes start = frames(22, 4);
  ASSERT_GT(seg->audio.size(), start.size());
  EXPECT_TRUE(std::equal(start.begin(), start.end(), seg->audio.begin()));
}

TEST(SegmenterDeathTest, OddChunkIsAProgrammingError) {
  Segmenter segmenter;
  const AudioBytes odd(3, 0);
  // The push runs in a child process that is expected to die, and its error output must match the
  // text. Three bytes are one and a half samples.
  EXPECT_DEATH(segmenter.push(odd, false, 0ms), "capture must deliver S16LE samples");
}

TEST(SegmenterConfig, FromCaptureDurations) {
  // At 32000 bytes per second, 12 s become 384000 bytes.
  auto c = segmenter_config_from(800ms, 12s, 800ms);
  EXPECT_EQ(c.silence_timeout_s, 0.8);
  EXPECT_EQ(c.max_utterance_bytes, 384000u);
  EXPECT_EQ(c.partial_interval, 800ms);
  c = segmenter_config_from(1500000001ns, 1ns, 0s);
  // The expected value adds whole seconds and the nanosecond remainder separately, and equality is
  // exact, so the conversion must not lose the last nanosecond.
  EXPECT_EQ(c.silence_timeout_s, 1.0 + 500000001 / 1e9);
  EXPECT_EQ(c.max_utterance_bytes, 0u);  // 0.000032 bytes truncates to 0
  // A negative duration gives 0 and must not wrap around to a huge unsigned limit.
  EXPECT_EQ(segmenter_config_from(0s, -5s, 0s).max_utterance_bytes, 0u);
}

TEST(LevelOf, Table) {
  auto alternating = [](std::size_t bytes, std::int16_t even, std::int16_t odd) {
    AudioBytes out = constant_chunk(bytes, even);
    const AudioBytes o = constant_chunk(2, odd);
    // Starts at the second sample and steps over two, so only odd-numbered samples are replaced.
    for (std::size_t i = 2; i + 1 < bytes; i += 4) {
      out[i] = o[0];
      out[i + 1] = o[1];
    }
    return out;
  };
  auto every_fourth_loud = [] {
    AudioBytes out(2048, 0);
    const AudioBytes loud = constant_chunk(2, -32767);
    // Eight bytes are four samples, so the loud ones sit exactly where a stride of four reads; any
    // finer stride would mix in zeros and lower the level.
    for (std::size_t i = 0; i < out.size(); i += 8) {
      out[i] = loud[0];
      out[i + 1] = loud[1];
    }
    return out;
  };
  auto one_loud_sample = [] {
    AudioBytes out(510, 0);
    out[2] = 0xff;  // sample 1 = 32767
    out[3] = 0x7f;
    return out;
  };
  struct Case {
    const char* name;
    AudioBytes chunk;
    double level;
  };
  // The expected values fit (dBFS + 60) / 55, held between 0 and 1: -20 dBFS gives 40 / 55 =
  // 0.7273. In the short chunk one loud sample among 255 is about -24.07 dBFS, and 35.93 / 55
  // gives 0.6533.
  const Case cases[] = {
      {"silence", constant_chunk(1024, 0), 0.0},
      {"full-scale square wave", alternating(1024, 32767, -32767), 1.0},
      {"-20 dBFS", constant_chunk(1024, 3277), 0.7273},
      {"-40 dBFS", constant_chunk(1024, 328), 0.3638},
      {"below -60 dBFS clamps to 0", constant_chunk(1024, 20), 0.0},
      {"a frame reads every second sample only", alternating(1024, 0, 32767), 0.0},
      {"a 2048-byte chunk reads every fourth sample", every_fourth_loud(), 1.0},
      // Under 512 bytes every sample counts: rms = 32767 / sqrt(255).
      {"short chunk reads every sample", one_loud_sample(), 0.65335},
      {"one sample", constant_chunk(2, 3277), 0.7273},
      {"empty", AudioBytes{}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(level_of(c.chunk), c.level, 1e-4) << c.name;
  }
}

}  // namespace
}  // namespace vocette
