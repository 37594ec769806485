// SPDX-License-Identifier: GPL-3.0-or-later
// What the streaming thread and the capture's owner share: the framing, detection and
// segmentation state behind one lock, and the sample handler that feeds it.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/segmentation.h"
#include "clock.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"

namespace vocette {

inline constexpr double kSpeechThreshold = 0.5;
inline constexpr std::chrono::seconds kNoAudioLimit{5};

inline constexpr const char* kInvalidMicrophoneData = "Invalid S16LE microphone data";
inline constexpr const char* kMicrophoneStreamEnded = "Microphone stream ended";
inline constexpr const char* kMicrophoneSilent =
    "Microphone stopped providing audio; check the selected input";

// How long `bytes` of capture audio last.
constexpr Elapsed bytes_duration(std::size_t bytes) {
  return Elapsed(static_cast<Elapsed::rep>(bytes) * 31'250);  // 1e9 ns / 32000 bytes
}

struct CaptureState {
  std::vector<std::uint8_t> frame_accumulator;  // fewer than 1024 bytes between buffers
  Segmenter segmenter;
  std::optional<SpeechDetector> detector;  // absent for the microphone test
  Instant start;
  bool last_speech_decision = false;
  // Audio waiting for detection, oldest first: all a holding capture hears until its
  // detector comes, then the live audio that arrives while that is caught up on.
  std::deque<std::uint8_t> backlog;
  bool hold_until_detector = false;
  // Held audio that made way for newer audio. Read by the owner without the lock, which
  // the streaming thread may hold for seconds while it catches up.
  std::atomic<std::uint64_t> dropped_bytes = 0;
  // Set by stop once it has taken the state: a buffer still arriving from a pipeline
  // whose shutdown outlived the owner's wait is dropped instead of delivered.
  bool closed = false;
  CancelFlag never_cancelled;  // detection exchanges end by answer, error or time limit
};

// The state with its lock, the clock it is read with, and the sink: shared by the
// handle and the sample handler.
struct CaptureShared {
  CaptureShared(const CaptureConfig& config, std::optional<SpeechDetector> detector, EventSink sink,
                std::function<Instant()> clock);

  std::mutex mutex;
  CaptureState state;  // guarded by mutex

  // When the last buffer arrived (first set at opening). Written by the handler under
  // the lock but read without it, so the owner's watchdog never waits behind a speech
  // detection exchange, which may hold the lock for seconds with a slow worker.
  Instant last_buffer() const { return Instant(Instant::duration(last_buffer_.load())); }
  void set_last_buffer(Instant t) { last_buffer_.store(t.time_since_epoch().count()); }

  const std::function<Instant()> clock;
  const EventSink sink;

 private:
  std::atomic<Instant::duration::rep> last_buffer_{0};
};

// Frames the buffer into 1024-byte detection frames (keeping the remainder for the next
// buffer), classifies each with the detector and feeds the Segmenter. Called with the
// state locked and a detector present. On a detection error, the text of that error;
// frames already pushed are consumed but their events are discarded by the caller.
std::expected<std::vector<CaptureEvent>, std::string> detect_frames(
    CaptureState& state, std::span<const std::uint8_t> bytes, Elapsed elapsed);

// Appends to the backlog, the oldest audio making way past kPrerollLimitBytes.
void hold_audio(CaptureState& state, std::span<const std::uint8_t> bytes);
void limit_backlog(CaptureState& state);

// Classifies and segments backlog audio, oldest first, until it is empty or `deadline`
// has passed. Each piece counts as having arrived as long before `live` as the audio
// behind it lasts, so the Segmenter sees the clock it would have seen live.
std::expected<std::vector<CaptureEvent>, std::string> drain_backlog(
    CaptureState& state, Elapsed live, const std::function<Instant()>& clock,
    std::optional<Instant> deadline);

// One buffer of captured audio, as the sample handler processes it: segmentation under
// the lock, then every event (or a single Failed) to the sink without it.
GstFlowReturn deliver_audio(CaptureShared& shared, std::span<const std::uint8_t> bytes);

// The sample handler on one sample: maps its buffer and delivers it.
GstFlowReturn handle_sample(CaptureShared& shared, GstSample* sample);

// Installs the appsink's new-sample callback, holding its own share of `shared`.
void install_sample_handler(GstAppSink* appsink, std::shared_ptr<CaptureShared> shared);

// What closing a capture leaves: its final events and the detector, for the caller to
// drop (terminating its worker) once the lock is released.
struct ClosedCapture {
  std::vector<CaptureEvent> events;
  std::optional<SpeechDetector> detector;
};

// Ends the stream under the lock: with flush, the backlog is classified first (given a
// detector), the partial frame left in the accumulator goes to the Segmenter with the last
// decision and an utterance in progress comes out as a Segment; without flush all of it
// is dropped. No later buffer is delivered.
ClosedCapture close_capture(CaptureState& state, const std::function<Instant()>& clock, bool flush);

// Pops the bus's pending messages without waiting until it is empty or an ERROR (its
// message) or EOS ("Microphone stream ended") turns up; everything else is discarded.
std::optional<std::string> pop_bus_failure(GstBus* bus);

// The watchdog's verdict for a capture whose last buffer arrived at `last_buffer`.
std::optional<std::string> no_audio_failure(Instant last_buffer, Instant now);

}  // namespace vocette
