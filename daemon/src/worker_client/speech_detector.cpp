// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_client/speech_detector.h"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "worker_client/answer_fields.h"

namespace vocette {

bool SpeechDetector::worker_running() noexcept {
  return worker_ && is_running(*worker_);
}

std::expected<SpeechDetectorStart, WorkerError> start_speech_detector(
    const std::string& worker_path, const std::string& model_path, const CancelFlag& cancel) {
  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());
  // With the error_code overload a path that cannot be examined gives false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path, ec))
    return std::unexpected(WorkerError::unavailable());
  // The limit stays with the worker process, so each later frame exchange gets the same 1 s, not
  // just the start.
  auto worker = spawn_worker(worker_path, {"--vad", model_path}, kSpeechDetectionTimeLimit);
  if (!worker) return std::unexpected(worker.error());
  // An empty request writes nothing: exchange only waits for the worker's first line.
  auto ready = exchange(*worker, {}, cancel);
  if (!ready) return std::unexpected(ready.error());
  if (!has_string(*ready, "status", "ready") || !has_string(*ready, "mode", "vad")) {
    return std::unexpected(WorkerError::unavailable());  // the worker ends with its handle
  }
  return SpeechDetectorStart{SpeechDetector(std::move(*worker)), sanitized_metrics_of(*ready)};
}

std::expected<double, WorkerError> speech_probability(SpeechDetector& detector,
                                                      std::span<const std::uint8_t> frame,
                                                      const CancelFlag& cancel) {
  // A wrong size is the caller's error and is returned before anything is sent, so the detector
  // stays usable.
  if (frame.size() != kSpeechFrameBytes)
    return std::unexpected(WorkerError::failed(kSpeechFrameSize));
  if (detector.dead_ || !detector.worker_) {
    return std::unexpected(WorkerError::failed(kSpeechDetectionNotRunning));
  }

  // Header and audio go out as one request from a fixed stack buffer, with no heap allocation per
  // frame for it.
  std::array<std::uint8_t, kRequestHeaderBytes + kSpeechFrameBytes> request;
  const RequestHeader header = encode_request_header(kSpeechFrameBytes);
  std::memcpy(request.data(), header.data(), header.size());
  std::memcpy(request.data() + header.size(), frame.data(), kSpeechFrameBytes);

  // Emptying worker_ destroys its handle, which terminates and reaps the process. Every exchange
  // error ends here, a cancel included, so after a cancelled frame a new detector must be started.
  auto die = [&detector](WorkerError e) -> std::expected<double, WorkerError> {
    detector.dead_ = true;
    detector.worker_.reset();
    return std::unexpected(std::move(e));
  };

  auto answer = exchange(*detector.worker_, request, cancel);
  if (!answer) return die(answer.error());
  auto probability = speech_detection_answer(*answer);
  // A well-formed line with an unusable answer also ends the detector, although the worker itself
  // may still be running.
  if (!probability) return die(probability.error());
  return *probability;
}

std::expected<double, WorkerError> speech_detection_answer(const nlohmann::json& answer) {
  const auto invalid = std::unexpected(WorkerError::failed(kInvalidSpeechDetectionResponse));
  auto p = answer.find("probability");
  if (p == answer.end() || !p->is_number() || !has_string(answer, "status", "success"))
    return invalid;
  const double value = p->get<double>();
  // The finite check is needed for NaN, which passes both range tests because its comparisons are
  // false. The bounds 0.0 and 1.0 are accepted; 1.01 is not.
  if (!std::isfinite(value) || value < 0.0 || value > 1.0) return invalid;
  return value;
}

}  // namespace vocette
