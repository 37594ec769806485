// SPDX-License-Identifier: GPL-3.0-or-later
// Utterance endpointing: turns classified audio chunks into utterances, live
// previews, level readings and no-speech notices. Pure logic: no I/O, no clock;
// callers pass each chunk's elapsed time since the capture started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "variant_access.h"
#include "worker_wire.h"  // kSpeechFrameBytes, the detection frame

namespace vocette {

// S16LE mono 16 kHz PCM.
using AudioBytes = std::vector<std::uint8_t>;

inline constexpr double kBytesPerSecond = 32000.0;

// Time since the capture started, as measured on the monotonic clock.
using Elapsed = std::chrono::nanoseconds;

enum class EndpointReason { Silence, MaxDuration, Finish };

// "silence", "max-duration" or "finish".
std::string_view endpoint_reason_word(EndpointReason reason);

// What a capture hands to its event sink. Each event owns its audio.
struct CaptureEvent : VariantAccess<CaptureEvent> {
  struct Level {
    double value = 0.0;  // 0..1
  };
  struct Segment {
    AudioBytes audio;  // the whole utterance
    EndpointReason reason = EndpointReason::Silence;
    double endpoint_ms = 0.0;  // trailing non-speech audio it contains, never negative
  };
  struct Partial {
    AudioBytes audio;  // copy of the utterance so far
  };
  struct NoSpeech {};
  // The speech has paused for the speculation trigger: the utterance so far, once per
  // pause. Its Segment, if the pause lasts, differs only by the rest of the countdown.
  struct Pause {
    AudioBytes audio;
  };
  // Speech came back after a Pause: that audio is no longer the utterance.
  struct Resumed {};
  struct Failed {
    std::string message;
  };

  using Kind = std::variant<Level, Segment, Partial, NoSpeech, Pause, Resumed, Failed>;
  Kind kind;

  CaptureEvent(Level e) : kind(std::move(e)) {}
  CaptureEvent(Segment e) : kind(std::move(e)) {}
  CaptureEvent(Partial e) : kind(std::move(e)) {}
  CaptureEvent(NoSpeech e) : kind(e) {}
  CaptureEvent(Pause e) : kind(std::move(e)) {}
  CaptureEvent(Resumed e) : kind(e) {}
  CaptureEvent(Failed e) : kind(std::move(e)) {}
  CaptureEvent(CaptureEvent&&) noexcept = default;
  CaptureEvent(const CaptureEvent&) = default;
  CaptureEvent& operator=(CaptureEvent&&) noexcept = default;
  CaptureEvent& operator=(const CaptureEvent&) = default;
  // Out of line: GCC 12, inlining it after an event of an empty kind, warns that the
  // audio of another kind may be used uninitialised.
  ~CaptureEvent();
};

// Loudness of a chunk of S16LE samples on a 0..1 scale that is linear in
// decibels from -60 dBFS (0) to -5 dBFS (1). Looks at fewer than 512 samples
// whatever the chunk size. An empty chunk reads 0.
double level_of(std::span<const std::uint8_t> chunk);

struct SegmenterConfig {
  double silence_timeout_s = 0.8;              // trailing non-speech audio that ends an utterance
  std::uint64_t max_utterance_bytes = 384000;  // length that ends an utterance
  Elapsed partial_interval = std::chrono::milliseconds(800);  // between Partials, by arrival time
  // Trailing non-speech audio after which a Pause is emitted; 0 or at least the silence
  // timeout: never.
  double speculation_pause_s = 0.192;
};

// Builds a config from durations as a capture is configured: seconds as f64,
// the maximum converted to bytes with saturation at both ends.
SegmenterConfig segmenter_config_from(Elapsed silence_timeout, Elapsed maximum_segment,
                                      Elapsed partial_interval);

class Segmenter {
 public:
  static constexpr std::uint64_t kPreRollLimitBytes = 11200;  // 350 ms
  static constexpr double kSpeechStartSeconds = 0.12;
  static constexpr std::size_t kMinPartialBytes = 8000;  // 250 ms
  static constexpr Elapsed kNoSpeechInterval = std::chrono::seconds(8);
  static constexpr std::size_t kMinFinishedBytes = 16000;  // 500 ms
  static constexpr Elapsed kLevelInterval = std::chrono::milliseconds(80);
  // A Pause shorter than this would be recognised as nothing.
  static constexpr std::size_t kMinPauseBytes = kMinFinishedBytes;

  explicit Segmenter(SegmenterConfig config = {});

  // Feeds one chunk and appends the events it causes to `events`, in order:
  // at most one Level (first), then Resumed if speech came back after a Pause,
  // then at most one of Segment, Pause, Partial or NoSpeech. An odd-length chunk
  // is a programming error and aborts.
  void push(std::span<const std::uint8_t> chunk, bool speech, Elapsed elapsed,
            std::vector<CaptureEvent>& events);
  std::vector<CaptureEvent> push(std::span<const std::uint8_t> chunk, bool speech, Elapsed elapsed);

  // Ends the stream. With flush, an utterance in progress comes back as a
  // "finish" Segment padded with silence to at least 500 ms. Always returns
  // the segmenter to waiting.
  std::optional<CaptureEvent::Segment> finish(bool flush);

  bool in_speech() const { return in_speech_; }

 private:
  void add_to_pre_roll(std::span<const std::uint8_t> chunk);
  void start_utterance();
  void reset_utterance();

  AudioBytes utterance_;
  std::deque<AudioBytes> pre_roll_;
  AudioBytes spare_;  // a dropped pre-roll buffer kept for reuse
  Elapsed partial_interval_;
  Elapsed partial_reference_{0};
  Elapsed last_speech_time_{0};
  Elapsed last_level_time_{0};
  double silence_timeout_;
  double speculation_pause_;
  std::uint64_t max_utterance_;
  std::uint64_t pre_roll_bytes_ = 0;
  double speech_run_ = 0.0;
  // Counted in bytes: running sums of 0.032 s drift, and the silence end then came a
  // frame (32 ms) late at most clock values.
  std::uint64_t audio_clock_ = 0;
  std::uint64_t last_speech_position_ = 0;
  bool in_speech_ = false;
  bool paused_ = false;  // a Pause went out since the last speech chunk
};

}  // namespace vocette
