// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vocette {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Builds the value from two bytes, low byte first, so the result does not depend on the host's
// byte order or on alignment. Bytes 0x00 0x80 give 0x8000, which reads as -32768. The caller must
// keep 2 * index + 1 inside the buffer.
inline std::int16_t sample_at(const std::uint8_t* bytes, std::size_t index) {
  const auto lo = static_cast<std::uint16_t>(bytes[2 * index]);
  const auto hi = static_cast<std::uint16_t>(bytes[2 * index + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Whole seconds and the nanosecond rest are converted apart and then added: 1.5 s becomes 1 +
// 500000000 / 1e9. The cast truncates toward zero, so both parts of a negative duration are
// negative.
double seconds_of(Elapsed d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

}  // namespace

CaptureEvent::~CaptureEvent() = default;

std::string_view endpoint_reason_word(EndpointReason reason) {
  switch (reason) {
    case EndpointReason::Silence:
      return "silence";
    case EndpointReason::MaxDuration:
      return "max-duration";
    case EndpointReason::Finish:
      return "finish";
  }
  return "silence";
}

double level_of(std::span<const std::uint8_t> chunk) {
  const std::size_t samples = chunk.size() / 2;
  if (samples == 0) return 0.0;
  // The size is in bytes, so a 1024-byte chunk holds 512 samples, gets step 2 and has 256 of them
  // read; 1022 bytes get step 1 and all 511 are read.
  const std::size_t step = chunk.size() < 512 ? 1 : chunk.size() / 512;
  // Squares are below 2^31 and fewer than 512 are summed, so the integer sum
  // is exact and equals the f64 sum; it just does not wait on FP latency.
  std::int64_t sum = 0;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < samples; i += step) {
    const std::int32_t v = sample_at(chunk.data(), i);
    sum += v * v;
    ++taken;
  }
  const double rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(taken));
  // The floor of 1.0 keeps log10 away from zero on digital silence. An RMS of 3276.8 is -20 dB and
  // gives 40 / 55, about 0.73; full scale gives 60 / 55, which the clamp cuts to 1.
  const double level = (20.0 * std::log10(std::max(rms, 1.0) / 32768.0) + 60.0) / 55.0;
  return std::clamp(level, 0.0, 1.0);
}

SegmenterConfig segmenter_config_from(Elapsed silence_timeout, Elapsed maximum_segment,
                                      Elapsed partial_interval) {
  // The speculation pause is not a parameter, so it keeps its default of 0.192 s.
  SegmenterConfig config;
  config.silence_timeout_s = seconds_of(silence_timeout);
  const double max_bytes = seconds_of(maximum_segment) * kBytesPerSecond;
  // 2^64 as a double; anything at or above it saturates.
  constexpr double kTwo64 = 18446744073709551616.0;
  // A zero or negative maximum becomes 0, and push() then closes an utterance in the same call
  // that opens it. Otherwise 12 s gives 12 * 32000 = 384000 bytes.
  if (!(max_bytes > 0.0)) {
    config.max_utterance_bytes = 0;
  } else if (max_bytes >= kTwo64) {
    config.max_utterance_bytes = std::numeric_limits<std::uint64_t>::max();
  } else {
    config.max_utterance_bytes = static_cast<std::uint64_t>(max_bytes);
  }
  config.partial_interval = partial_interval;
  return config;
}

Segmenter::Segmenter(SegmenterConfig config)
    : partial_interval_(config.partial_interval),
      silence_timeout_(config.silence_timeout_s),
      speculation_pause_(config.speculation_pause_s),
      max_utterance_(config.max_utterance_bytes) {}

std::vector<CaptureEvent> Segmenter::push(std::span<const std::uint8_t> chunk, bool speech,
                                          Elapsed elapsed) {
  std::vector<CaptureEvent> events;
  push(chunk, speech, elapsed, events);
  return events;
}

// Each chunk advances the byte clock, is stored in the pre-roll or the utterance, and only then
// are the ending rules tested, so they see counts that include this chunk.
void Segmenter::push(std::span<const std::uint8_t> chunk, bool speech, Elapsed elapsed,
                     std::vector<CaptureEvent>& events) {
  const std::size_t n = chunk.size();
  if (n % 2 != 0) fatal("capture must deliver S16LE samples");
  if (n == 0) return;

  // The last level time starts at 0, so with 32 ms chunks arriving at 32, 64 and 96 ms the first
  // Level comes at 96 ms.
  if (elapsed >= last_level_time_ && elapsed - last_level_time_ >= kLevelInterval) {
    events.emplace_back(CaptureEvent::Level{level_of(chunk)});
    last_level_time_ = elapsed;
  }

  const double d = static_cast<double>(n) / kBytesPerSecond;
  audio_clock_ += n;

  // Must run before the speech test: the chunk that starts an utterance is then already in the
  // pre-roll, and start_utterance() copies it from there, which is why that branch does not append
  // it again.
  if (!in_speech_) add_to_pre_roll(chunk);

  bool counted_speech = false;
  if (speech) {
    speech_run_ += d;
    if (in_speech_) {
      utterance_.insert(utterance_.end(), chunk.begin(), chunk.end());
      counted_speech = true;
    } else if (speech_run_ >= kSpeechStartSeconds) {
      in_speech_ = true;
      // Counting from here puts the first Partial a full interval after the start.
      partial_reference_ = elapsed;
      start_utterance();
      counted_speech = true;
    }
    if (counted_speech) {
      last_speech_position_ = audio_clock_;
      last_speech_time_ = elapsed;
      if (paused_) {
        paused_ = false;
        events.emplace_back(CaptureEvent::Resumed{});
      }
    }
  } else {
    speech_run_ = 0.0;
    // Silence inside an utterance is kept, so its length grows during a pause too.
    if (in_speech_) utterance_.insert(utterance_.end(), chunk.begin(), chunk.end());
  }

  if (in_speech_) {
    const std::uint64_t length = utterance_.size();
    const double trailing =
        static_cast<double>(audio_clock_ - last_speech_position_) / kBytesPerSecond;
    EndpointReason reason;
    // With the default 0.8 s, 25 silent frames of 1024 bytes make 25600 / 32000 and end the
    // utterance on the 25th. If the length limit is reached in the same push, the reason is
    // MaxDuration.
    if (trailing >= silence_timeout_) {
      reason = length >= max_utterance_ ? EndpointReason::MaxDuration : EndpointReason::Silence;
    } else if (length >= max_utterance_) {
      reason = EndpointReason::MaxDuration;
    } else if (!paused_ && speculation_pause_ > 0.0 && trailing >= speculation_pause_ &&
               length >= kMinPauseBytes) {
      paused_ = true;
      events.emplace_back(CaptureEvent::Pause{utterance_});
      return;
    } else {
      const Elapsed since =
          elapsed >= partial_reference_ ? elapsed - partial_reference_ : Elapsed{0};
      if (since >= partial_interval_ && length >= kMinPartialBytes) {
        events.emplace_back(CaptureEvent::Partial{utterance_});
        partial_reference_ = elapsed;
      }
      return;
    }
    events.emplace_back(
        CaptureEvent::Segment{std::move(utterance_), reason, std::max(trailing, 0.0) * 1000.0});
    // A moved-from vector has no guaranteed content, so a fresh one replaces it.
    utterance_ = AudioBytes{};
    reset_utterance();
    return;
  }

  if (elapsed >= last_speech_time_ && elapsed - last_speech_time_ >= kNoSpeechInterval) {
    events.emplace_back(CaptureEvent::NoSpeech{});
    // Moving the reference on makes the notice repeat every 8 s of continued waiting instead of on
    // each chunk.
    last_speech_time_ = elapsed;
  }
}

std::optional<CaptureEvent::Segment> Segmenter::finish(bool flush) {
  std::optional<CaptureEvent::Segment> segment;
  if (flush && in_speech_ && !utterance_.empty()) {
    AudioBytes audio = std::move(utterance_);
    if (audio.size() < kMinFinishedBytes) audio.resize(kMinFinishedBytes, 0);
    // The trailing time comes from the byte clock, so the zero padding added above is not counted
    // in it.
    segment = CaptureEvent::Segment{
        std::move(audio), EndpointReason::Finish,
        static_cast<double>(audio_clock_ - last_speech_position_) / kBytesPerSecond * 1000.0};
  }
  utterance_ = AudioBytes{};
  reset_utterance();
  return segment;
}

void Segmenter::add_to_pre_roll(std::span<const std::uint8_t> chunk) {
  // Takes over the buffer dropped last, so that assign() can reuse its capacity rather than
  // allocate for each chunk.
  AudioBytes copy = std::move(spare_);
  spare_ = AudioBytes{};
  copy.assign(chunk.begin(), chunk.end());
  pre_roll_.push_back(std::move(copy));
  pre_roll_bytes_ += chunk.size();
  // Drops whole chunks, oldest first: eleven frames of 1024 bytes are 11264, over the limit, so
  // ten (320 ms) stay.
  while (pre_roll_bytes_ > kPreRollLimitBytes) {
    pre_roll_bytes_ -= pre_roll_.front().size();
    spare_ = std::move(pre_roll_.front());
    pre_roll_.pop_front();
  }
}

void Segmenter::start_utterance() {
  // One allocation for the whole utterance: growing it by doubling copies it
  // repeatedly and, for buffers this large, faults in fresh pages each time.
  constexpr std::uint64_t kReserveCap = 4u << 20;
  utterance_.clear();
  // Capping before adding the frame keeps the sum from overflowing when the maximum is saturated.
  // The default maximum reserves 384000 + 1024 bytes, leaving room for the frame that crosses the
  // limit.
  utterance_.reserve(std::max<std::uint64_t>(pre_roll_bytes_,
                                             std::min(max_utterance_, kReserveCap) + kSpeechFrameBytes));
  for (const AudioBytes& part : pre_roll_) {
    utterance_.insert(utterance_.end(), part.begin(), part.end());
  }
  pre_roll_.clear();
  pre_roll_bytes_ = 0;
}

// Back to waiting; the audio clock, last speech time and last level time run on.
void Segmenter::reset_utterance() {
  pre_roll_.clear();
  pre_roll_bytes_ = 0;
  in_speech_ = false;
  paused_ = false;
  // Zero is never measured against the running clock: the push that sets in_speech_ again also
  // sets this position before reading it.
  last_speech_position_ = 0;
  partial_reference_ = Elapsed{0};
  speech_run_ = 0.0;
}

}  // namespace vocette
