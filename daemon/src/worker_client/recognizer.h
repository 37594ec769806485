// SPDX-License-Identifier: GPL-3.0-or-later
// The recognizer on top of the transport: a recognition worker that keeps its model
// loaded between utterances, started on the first utterance that needs one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "worker_client/recognizer_config.h"
#include "worker_client/transport.h"

namespace vocette {

// Utterances shorter than this (0.5 s) are never sent to a worker.
inline constexpr std::size_t kMinUtteranceBytes = 16'000;
// Longest utterance a worker accepts (60 s).
inline constexpr std::size_t kMaxUtteranceBytes = 1'920'000;

inline constexpr WorkerDuration kRecognitionBudget = std::chrono::seconds(120);

inline constexpr const char* kInvalidRecognitionConfig = "Invalid recognition configuration";
inline constexpr const char* kModelNotInstalled = "The selected speech model is not installed";
inline constexpr const char* kInvalidAudioLength = "Invalid speech audio length";
inline constexpr const char* kRecognitionFailed = "Speech recognition failed";

// A recognition worker kept loaded between calls. Built by build_recognizer; starts
// its worker on the first recognition that needs one.
class ResidentRecognizer {
 public:
  ResidentRecognizer(ResidentRecognizer&&) noexcept = default;
  ResidentRecognizer& operator=(ResidentRecognizer&&) noexcept = default;
  ResidentRecognizer(const ResidentRecognizer&) = delete;
  ResidentRecognizer& operator=(const ResidentRecognizer&) = delete;
  ~ResidentRecognizer() = default;

  // Recognizes one utterance (S16LE mono 16 kHz) within the recognizer's budget
  // (120 s unless changed). Returns the worker's text as it came; the text stage
  // (text/text_stage.h) makes it ready to type.
  std::expected<std::string, WorkerError> recognize(std::span<const std::uint8_t> audio,
                                                    const CancelFlag& cancel);
  // The same with a budget of its own for this call.
  std::expected<std::string, WorkerError> recognize(std::span<const std::uint8_t> audio,
                                                    const CancelFlag& cancel,
                                                    WorkerDuration budget);

  const RecognizerConfig& config() const noexcept { return config_; }
  // The executable chosen for the configuration.
  const std::string& executable() const noexcept { return executable_; }
  WorkerDuration budget() const noexcept { return budget_; }
  void set_budget(WorkerDuration budget) noexcept { budget_ = budget; }

  // Sanitised metrics of the last ready line, and of the last recognize call
  // (ready-line figures of a start within it included).
  const nlohmann::json& startup_metrics() const noexcept { return startup_metrics_; }
  const nlohmann::json& last_metrics() const noexcept { return last_metrics_; }

  // A resident worker exists and has not exited.
  bool worker_running() noexcept;
  // The resident worker's process id, or -1.
  pid_t worker_pid() const noexcept { return worker_ ? worker_->pid() : -1; }

  // Terminates the worker and forgets all metrics.
  void release() noexcept;

 private:
  ResidentRecognizer(RecognizerConfig config, std::string executable)
      : config_(std::move(config)), executable_(std::move(executable)) {}

  // The ready line must come within `limit` (the call's budget).
  std::expected<void, WorkerError> start_worker(const CancelFlag& cancel, WorkerDuration limit);

  RecognizerConfig config_;
  std::string executable_;
  std::optional<WorkerProcess> worker_;
  WorkerDuration budget_ = kRecognitionBudget;
  nlohmann::json startup_metrics_ = nlohmann::json::object();
  nlohmann::json last_metrics_ = nlohmann::json::object();

  friend std::expected<ResidentRecognizer, WorkerError> build_recognizer(
      const RecognizerConfig& config, const std::string& worker_path);
};

// Validates the configuration and chooses the executable (the Parakeet worker for a
// model directory when `worker_path` is the default Whisper worker). Starts nothing.
std::expected<ResidentRecognizer, WorkerError> build_recognizer(const RecognizerConfig& config,
                                                                const std::string& worker_path);

// A recognition answer gives its "text" beside "status" "success"; "status"
// "cancelled" is Cancelled, anything else "Speech recognition failed".
std::expected<std::string, WorkerError> recognition_answer(const nlohmann::json& answer);

}  // namespace vocette
