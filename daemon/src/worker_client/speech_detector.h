// SPDX-License-Identifier: GPL-3.0-or-later
// The speech-detection worker of one dictation session, on top of the transport: it
// classifies every 32 ms frame of the capture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "worker_client/transport.h"
#include "worker_wire.h"

namespace vocette {

inline constexpr WorkerDuration kSpeechDetectionTimeLimit = std::chrono::seconds(1);

inline constexpr const char* kSpeechFrameSize =
    "Speech detection expects exactly 32 ms of S16LE audio";
inline constexpr const char* kSpeechDetectionNotRunning = "Speech detection is not running";
inline constexpr const char* kInvalidSpeechDetectionResponse = "Invalid speech detection response";

// The speech-detection worker of one dictation session. Dead after its first error,
// for good.
class SpeechDetector {
 public:
  SpeechDetector(SpeechDetector&&) noexcept = default;
  SpeechDetector& operator=(SpeechDetector&&) noexcept = default;
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;
  ~SpeechDetector() = default;

  bool dead() const noexcept { return dead_; }
  // The detector owns a worker and it has not exited. An exited worker is reaped here,
  // by its own handle, which then never signals or waits for that pid again.
  bool worker_running() noexcept;
  pid_t worker_pid() const noexcept { return worker_ ? worker_->pid() : -1; }

 private:
  explicit SpeechDetector(WorkerProcess worker) : worker_(std::move(worker)) {}

  std::optional<WorkerProcess> worker_;
  bool dead_ = false;

  friend std::expected<struct SpeechDetectorStart, WorkerError> start_speech_detector(
      const std::string& worker_path, const std::string& model_path, const CancelFlag& cancel);
  friend std::expected<double, WorkerError> speech_probability(SpeechDetector& detector,
                                                               std::span<const std::uint8_t> frame,
                                                               const CancelFlag& cancel);
};

struct SpeechDetectorStart {
  SpeechDetector detector;
  nlohmann::json metrics;  // sanitised "metrics" of the ready line, {} if absent
};

// The role check of one answer object: a speech-detection answer gives its
// "probability", a number from 0 to 1 beside "status" "success"; anything else is
// "Invalid speech detection response".
std::expected<double, WorkerError> speech_detection_answer(const nlohmann::json& answer);

// Starts `worker_path --vad model_path` and waits for its ready line (1 s limit).
std::expected<SpeechDetectorStart, WorkerError> start_speech_detector(
    const std::string& worker_path, const std::string& model_path, const CancelFlag& cancel);

// The speech probability (0..1) of exactly 1,024 bytes of audio.
std::expected<double, WorkerError> speech_probability(SpeechDetector& detector,
                                                      std::span<const std::uint8_t> frame,
                                                      const CancelFlag& cancel);

}  // namespace vocette
