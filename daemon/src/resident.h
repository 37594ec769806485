// The two resident worker roles on top of the transport: the speech detector that
// classifies every 32 ms frame, and the recognizer that keeps a model loaded between
// utterances. Also the recognition worker's configuration and command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/script_converter.h"
#include "transport.h"

namespace vocette {

// One speech-detection frame: 512 samples, 32 ms at 16 kHz S16LE.
inline constexpr std::size_t kSpeechFrameBytes = 1024;
// Utterances shorter than this (0.5 s) are never sent to a worker.
inline constexpr std::size_t kMinUtteranceBytes = 16'000;
// Longest utterance a worker accepts (60 s).
inline constexpr std::size_t kMaxUtteranceBytes = 1'920'000;

inline constexpr WorkerDuration kSpeechDetectionTimeLimit = std::chrono::seconds(1);
inline constexpr WorkerDuration kRecognitionBudget = std::chrono::seconds(120);

inline constexpr const char* kInvalidRecognitionConfig = "Invalid recognition configuration";
inline constexpr const char* kModelNotInstalled = "The selected speech model is not installed";
inline constexpr const char* kSpeechFrameSize =
    "Speech detection expects exactly 32 ms of S16LE audio";
inline constexpr const char* kSpeechDetectionNotRunning = "Speech detection is not running";
inline constexpr const char* kInvalidSpeechDetectionResponse = "Invalid speech detection response";
inline constexpr const char* kInvalidAudioLength = "Invalid speech audio length";
inline constexpr const char* kScriptConversionFailed = "Chinese script conversion failed";
inline constexpr const char* kRecognitionFailed = "Speech recognition failed";

// Everything a recognition worker is started with.
struct RecognizerConfig {
  std::string model_path;
  std::string language;  // "auto" or a language code
  std::string backend;   // "cpu" or "gpu"
  std::uint32_t threads = 1;
  std::uint32_t candidate_count = 5;
  bool no_fallback = false;
  bool no_flash_attention = false;

  // Model paths compare component by component ("a//b" equals "a/b").
  friend bool operator==(const RecognizerConfig& a, const RecognizerConfig& b);
};

// The language argument a worker gets: every Chinese variant becomes "zh".
std::string worker_language(const std::string& language);

// argv[1..] of a recognition worker for this configuration.
std::vector<std::string> recognizer_arguments(const RecognizerConfig& config);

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
  // (120 s unless changed). Returns the cleaned, script-converted text.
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

  // Terminates the worker, closes the script converter and forgets all metrics.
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
  std::optional<ScriptConverter> converter_;
  bool converter_opened_ = false;
  nlohmann::json startup_metrics_ = nlohmann::json::object();
  nlohmann::json last_metrics_ = nlohmann::json::object();

  friend std::expected<ResidentRecognizer, WorkerError> build_recognizer(
      const RecognizerConfig& config, const std::string& worker_path);
};

// Validates the configuration and chooses the executable (the Parakeet worker for a
// model directory when `worker_path` is the default Whisper worker). Starts nothing.
std::expected<ResidentRecognizer, WorkerError> build_recognizer(const RecognizerConfig& config,
                                                                const std::string& worker_path);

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

// The role checks of one answer object. A speech-detection answer gives its
// "probability", a number from 0 to 1 beside "status" "success"; anything else is
// "Invalid speech detection response".
std::expected<double, WorkerError> speech_detection_answer(const nlohmann::json& answer);
// A recognition answer gives its cleaned "text" beside "status" "success"; "status"
// "cancelled" is Cancelled, anything else "Speech recognition failed".
std::expected<std::string, WorkerError> recognition_answer(const nlohmann::json& answer);

// Starts `worker_path --vad model_path` and waits for its ready line (1 s limit).
std::expected<SpeechDetectorStart, WorkerError> start_speech_detector(
    const std::string& worker_path, const std::string& model_path, const CancelFlag& cancel);

// The speech probability (0..1) of exactly 1,024 bytes of audio.
std::expected<double, WorkerError> speech_probability(SpeechDetector& detector,
                                                      std::span<const std::uint8_t> frame,
                                                      const CancelFlag& cancel);

}  // namespace vocette
