// SPDX-License-Identifier: GPL-3.0-or-later
// The service's view of the microphone: a factory that opens a capture and the handle
// that polls and stops it. Everything a capture has to say leaves it as a CaptureEvent
// through the event sink; the service never names GStreamer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/segmentation.h"
#include "clock.h"
#include "worker_client/speech_detector.h"

namespace vocette {

struct CaptureConfig {
  std::string microphone;  // PipeWire node name or serial; empty = the default source
  std::chrono::nanoseconds silence_timeout = std::chrono::milliseconds(800);
  std::chrono::nanoseconds maximum_segment = std::chrono::seconds(12);
  std::chrono::nanoseconds partial_interval = std::chrono::milliseconds(800);
  bool noise_reduction = true;
  // A dictation's capture opens before its speech detector is ready: what it hears until
  // then is held (the last kPrerollLimitBytes of it) and classified once the detector comes.
  bool hold_until_detector = false;
};

// The most audio a capture holds for a detector that is not there yet: 30 s.
inline constexpr std::size_t kPrerollLimitBytes = 30 * 32000;

// Receives every event of a capture. Called from the streaming thread and from the
// owner's thread, never with a capture lock held, so it must be thread-safe.
using EventSink = std::function<void(CaptureEvent)>;

class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;

  // Reports a bus error, end of stream or a microphone silent for more than 5 s as one
  // Failed event, at most once. Meant for the owner's periodic tick; never blocks long.
  virtual void poll() = 0;

  // Stops the audio and hands the last events to the sink. With flush, audio of an
  // utterance in progress comes out as a final Segment. A second call does nothing.
  virtual void stop(bool flush) = 0;

  // Hands over the speech detector of a capture opened to hold its audio: what was held
  // goes through detection and segmentation first, faster than real time, then the live
  // audio follows. Fails when the detector is not usable; the detector then goes.
  virtual std::expected<void, std::string> attach_detector(SpeechDetector detector) = 0;

  // The microphone stops, but what it heard stays for a later flushing stop.
  virtual void end_input() = 0;

  // Bytes of held audio that made way for newer audio before detection could take them.
  virtual std::uint64_t dropped_bytes() const = 0;
};

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;

  // Opens the microphone. The capture owns the detector from here on: stopping,
  // dropping or a failed opening terminates its worker. Without a detector (the
  // microphone test) every buffer counts as non-speech.
  virtual std::expected<std::unique_ptr<CaptureHandle>, std::string> open(
      const CaptureConfig& config, std::optional<SpeechDetector> detector, EventSink sink) = 0;
};

struct GstCaptureOptions {
  // Longest the owner's thread waits for the pipeline to change state. A microphone
  // that vanished can keep pipewiresrc's state change blocked for a minute and more;
  // past this limit the change finishes (and the pipeline is freed) on its own thread.
  std::chrono::milliseconds state_change_limit = std::chrono::seconds(2);
  // Look the named microphone up among PipeWire's nodes before starting, so a missing
  // one fails at once instead of after the limit above.
  bool check_microphone_exists = true;
  // The monotonic clock; tests may pass their own.
  std::function<Instant()> clock = [] { return MonotonicClock::now(); };
};

// The factory the daemon uses: the "brenvik-voice-capture" GStreamer pipeline.
std::unique_ptr<CaptureFactory> make_gst_capture_factory(GstCaptureOptions options = {});

}  // namespace vocette
