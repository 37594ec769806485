// SPDX-License-Identifier: GPL-3.0-or-later
// What the recognition runtime tells the service, one message at a time over the event
// channel; the fixed paths it runs with; and the settings a session is prepared with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "clock.h"
#include "paths.h"
#include "tuning/selection_types.h"
#include "variant_access.h"
#include "worker_client/speech_detector.h"

namespace vocette {

// Number of the current dictation or microphone test; anything tagged with an older
// one belongs to work that has been stopped.
using Generation = std::uint64_t;

// Fixed at daemon start; tests point them into a temporary prefix.
struct RuntimeConfig {
  std::string worker_path = paths::kWhisperWorker;
  std::string speech_detection_model = paths::kSpeechDetectionModel;
  std::filesystem::path benchmark_dir = paths::kBenchmarkDir;
};

// The settings snapshot a session starts with; never re-read during the session.
struct SessionSettings {
  std::string model = "base";  // a model word; empty means "base"
  std::string language = "auto";
  std::string recognition_backend = "auto";  // "cpu", "gpu" or "auto"
  std::uint32_t recognition_threads = 0;     // 0 = automatic
  std::uint32_t tuning_generation = 0;
  bool full_tuning_pending = false;
  bool speculative_recognition = true;  // recognise during the silence countdown
};

struct RuntimeEvent : VariantAccess<RuntimeEvent> {
  struct TuningStarted {
    Generation generation = 0;
    bool full = false;  // the 60-second pass, not the quick one
  };
  struct ModelLoading {
    Generation generation = 0;
  };
  struct TuningFinished {
    std::uint32_t tuning_generation = 0;
    BackendSelection selection;
  };
  // The speech detector, ready before the recognizer so that the capture already open
  // can classify what it holds while the model loads.
  struct CaptureReady {
    SpeechDetector detector;  // dropping the event terminates its worker
    Generation generation = 0;
  };
  struct SegmentQueued {
    Generation generation = 0;
  };
  struct QueueFull {
    Generation generation = 0;
  };
  struct SilenceCheck {
    Generation generation = 0;
  };
  struct CaptureFailed {
    Generation generation = 0;
    std::string message;
  };
  struct Result {
    std::string text;
    Instant instant;  // when the recognition finished; delivery time counts from here
    Generation generation = 0;
    std::uint64_t sequence = 0;
    std::uint32_t ticket = 0;  // id of the job's measurement
    bool partial = false;
    bool stop = false;   // a final that asked to stop dictation; text is then empty
    std::string notice;  // told once beside a final (text/text_stage.h)
  };
  struct PhraseFailed {
    std::string message;
    Generation generation = 0;
  };
  // The recognizer is warm: the session listens, and utterances found meanwhile run.
  struct SessionReady {
    Generation generation = 0;
    std::uint64_t dropped_bytes = 0;  // of utterances past the 30 s that may wait for it
  };

  using Kind =
      std::variant<TuningStarted, ModelLoading, TuningFinished, CaptureReady, SegmentQueued,
                   QueueFull, SilenceCheck, CaptureFailed, Result, PhraseFailed, SessionReady>;
  Kind kind;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RuntimeEvent> &&
           std::is_constructible_v<Kind, T&&>) RuntimeEvent(T&& event)
      : kind(std::forward<T>(event)) {}
};

}  // namespace vocette
