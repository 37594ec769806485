// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_client/recognizer.h"

#include <filesystem>
#include <system_error>

#include "clock.h"
#include "models.h"
#include "paths.h"
#include "worker_client/answer_fields.h"

namespace vocette {
namespace {

// Runs speech recognition in a worker process that stays alive between requests. build_recognizer
// checks the configuration and picks the executable but starts nothing; the first recognize call
// starts the worker through start_worker, and later calls reuse it while it runs. Each request
// carries one time budget that covers both start-up and answer. worker_ is set only once a worker
// has reported ready, and it is dropped on release, on timeout after start-up or on a malformed
// answer, so that the next call starts afresh.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A worker that starts and then refuses its configuration (a language its engine
// cannot do) says why in its first line; that reason, not "could not be started", is
// what helps the user. Control characters are dropped and the text kept short, as it
// ends up in a notification.
std::expected<void, WorkerError> refused_start(const nlohmann::json& line) {
  constexpr std::size_t kMaxReason = 300;
  const auto reason = line.find("error");
  // Only a line with status "error" and a string reason is passed on; any other unexpected first
  // line becomes the general unavailable error.
  if (!has_string(line, "status", "error") || reason == line.end() || !reason->is_string()) {
    return std::unexpected(WorkerError::unavailable());
  }
  std::string text;
  for (const char c : reason->get_ref<const std::string&>()) {
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be negative
    // and be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) text += c;
    if (text.size() >= kMaxReason) break;
  }
  // A reason made up of control characters alone leaves nothing to show.
  if (text.empty()) return std::unexpected(WorkerError::unavailable());
  return std::unexpected(WorkerError::failed(text));
}

}  // namespace

// Expects settings that are already resolved: "auto" and a thread count of 0 are refused here, so
// selection has to come first. Errors about the model or the process appear only at the first
// recognize call.
std::expected<ResidentRecognizer, WorkerError> build_recognizer(const RecognizerConfig& config,
                                                                const std::string& worker_path) {
  const bool backend_ok = config.backend == "cpu" || config.backend == "gpu";
  if (!backend_ok || config.threads < 1 || config.threads > 256 || config.candidate_count < 1 ||
      config.candidate_count > 5) {
    return std::unexpected(WorkerError::failed(kInvalidRecognitionConfig));
  }
  std::string executable = worker_path;
  // A model directory switches to the other worker only if the path is the standard one; a custom
  // worker path is kept.
  if (is_directory(config.model_path) && same_path(worker_path, paths::kWhisperWorker)) {
    executable = paths::kParakeetWorker;
  }
  return ResidentRecognizer(config, std::move(executable));
}

bool ResidentRecognizer::worker_running() noexcept {
  return worker_ && is_running(*worker_);
}

// The object stays usable: the configuration is kept, and the next recognize call starts a new
// worker.
void ResidentRecognizer::release() noexcept {
  worker_.reset();
  startup_metrics_ = nlohmann::json::object();
  last_metrics_ = nlohmann::json::object();
}

// Builds the worker in a local variable and moves it into worker_ last, so a failed or refused
// start leaves worker_ empty.
std::expected<void, WorkerError> ResidentRecognizer::start_worker(const CancelFlag& cancel,
                                                                  WorkerDuration limit) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config_.model_path, ec) &&
      !model_installed(std::filesystem::path(config_.model_path))) {
    return std::unexpected(WorkerError::failed(kModelNotInstalled));
  }
  auto worker = spawn_worker(executable_, recognizer_arguments(config_), limit);
  if (!worker) return std::unexpected(worker.error());
  // The request is empty because the worker speaks first, with its ready line.
  auto ready = exchange(*worker, {}, cancel);
  if (!ready) return std::unexpected(ready.error());
  if (!has_string(*ready, "status", "ready")) return refused_start(*ready);
  startup_metrics_ = sanitized_metrics_of(*ready);
  // recognize merges the answer's metrics into these, so the first answer after a start also
  // carries the start-up figures and later ones do not.
  last_metrics_ = startup_metrics_;
  worker_ = std::move(*worker);
  return {};
}

std::expected<std::string, WorkerError> ResidentRecognizer::recognize(
    std::span<const std::uint8_t> audio, const CancelFlag& cancel) {
  return recognize(audio, cancel, budget_);
}

// Returns the text, which may be empty. Input checks come before any process work, so bad audio or
// an early cancellation never starts a worker.
std::expected<std::string, WorkerError> ResidentRecognizer::recognize(
    std::span<const std::uint8_t> audio, const CancelFlag& cancel, WorkerDuration budget) {
  // Taken before the start-up, so that loading the model is charged to the budget too.
  const Instant start = MonotonicClock::now();
  last_metrics_ = nlohmann::json::object();

  // Audio below the minimum counts as silence: an empty text and no error.
  if (audio.size() < kMinUtteranceBytes) return std::string();
  if (audio.size() > kMaxUtteranceBytes || audio.size() % 2 != 0) {
    return std::unexpected(WorkerError::failed(kInvalidAudioLength));
  }
  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());

  // A worker that died since the last request is replaced here without the caller noticing.
  if (worker_ && !is_running(*worker_)) worker_.reset();
  if (!worker_) {
    if (auto started = start_worker(cancel, budget); !started)
      return std::unexpected(started.error());
  }

  const auto elapsed = saturating_since(MonotonicClock::now(), start);
  // With a 10-second budget and a 4-second start, 6 seconds remain for the answer. If nothing
  // remains, the worker is dropped and the call times out.
  if (elapsed >= budget) {
    worker_.reset();
    return std::unexpected(WorkerError::timed_out());
  }
  worker_->set_time_limit(std::chrono::duration_cast<WorkerDuration>(budget - elapsed));

  auto answer = exchange(*worker_, frame_request(audio), cancel);
  if (!answer) return std::unexpected(answer.error());

  // Fields of the answer overwrite start-up fields of the same name. This comes before the answer
  // is judged, so the metrics are kept for failed answers too.
  last_metrics_.update(sanitized_metrics_of(*answer));

  auto answered = recognition_answer(*answer);
  if (!answered) {
    // A worker that acknowledged a cancellation stays; one that answered nonsense goes.
    if (answered.error().kind != WorkerError::Kind::Cancelled) worker_.reset();
    return std::unexpected(answered.error());
  }
  return std::move(*answered);
}

// Cancellation is tested first so that it keeps its own error kind, on which recognize decides
// whether the worker stays. Success needs both the status and a string "text"; anything else is a
// failed recognition.
std::expected<std::string, WorkerError> recognition_answer(const nlohmann::json& answer) {
  if (has_string(answer, "status", "cancelled")) return std::unexpected(WorkerError::cancelled());
  auto text = answer.find("text");
  if (!has_string(answer, "status", "success") || text == answer.end() || !text->is_string())
    return std::unexpected(WorkerError::failed(kRecognitionFailed));
  return text->get<std::string>();
}

}  // namespace vocette
