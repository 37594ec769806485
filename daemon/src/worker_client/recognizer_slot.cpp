// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_client/recognizer_slot.h"

#include <sys/stat.h>

#include <utility>

namespace vocette {
namespace {

// Any stat failure, not only a missing file, is reported as the model not being installed. stat
// follows symbolic links, so pointing a link at another model normally changes the identity too.
std::expected<ModelFileIdentity, WorkerError> model_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(WorkerError::failed(kModelNotInstalled));
  return ModelFileIdentity{static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Only the worker failing at recognition says anything about the GPU; bad audio or a
// missing model would fail on the CPU just the same.
bool worker_recognition_failed(const WorkerError& error) {
  if (error.kind == WorkerError::Kind::TimedOut) return true;
  if (error.kind != WorkerError::Kind::Failed) return false;
  // Failed errors differ only in their message, so the texts themselves are compared: a worker
  // failure reported under another message gets no CPU retry.
  return error.message == kWorkerExited || error.message == kWorkerInvalidResponse ||
         error.message == kWorkerResponseTooLarge || error.message == kRecognitionFailed;
}

}  // namespace

RecognizerSlot::RecognizerSlot(std::string worker_path, MonotonicClock::duration idle_limit,
                               Clock clock)
    : RecognizerSlot([path = std::move(worker_path)](
                         const RecognizerConfig& config) { return build_recognizer(config, path); },
                     idle_limit, clock ? std::move(clock) : [] { return MonotonicClock::now(); }) {}

RecognizerSlot::RecognizerSlot(RecognizerFactory factory, MonotonicClock::duration idle_limit,
                               Clock clock)
    : factory_(std::move(factory)), clock_(std::move(clock)), idle_limit_(idle_limit) {
  // Idle time counts from construction, so a fresh slot is not expired at once.
  last_used_ = clock_();
}

bool RecognizerSlot::idle_expired(Instant now) const noexcept {
  // The limit itself counts as expired: with 180 s, a slot last used at 100 s expires at 280 s.
  return saturating_since(now, last_used_) >= idle_limit_;
}

// Leaves config_, identity_ and gpu_failed_ alone, so the next call with the same configuration
// rebuilds on the backend already settled.
void RecognizerSlot::release_recognizer() noexcept {
  if (recognizer_) recognizer_->release();
  recognizer_.reset();
}

// gpu_failed_ survives this, so releasing an idle slot does not send the same configuration back
// to a GPU that failed; only reset or a changed configuration or model does.
void RecognizerSlot::release() noexcept {
  release_recognizer();
  last_metrics_ = nlohmann::json::object();
}

void RecognizerSlot::reset() noexcept {
  release();
  config_.reset();
  identity_ = {};
  gpu_failed_ = false;
}

// Needs a recognizer in place. The "fallback" mark goes on every success while gpu_failed_ holds,
// not only on the call that switched.
void RecognizerSlot::finish_success() {
  last_metrics_ = recognizer_->last_metrics();
  if (gpu_failed_) last_metrics_["fallback"] = "gpu_failed";
}

std::expected<std::string, WorkerError> RecognizerSlot::recognize_with_fallback(
    const RecognizerConfig& config, std::span<const std::uint8_t> audio, const CancelFlag& cancel) {
  last_metrics_ = nlohmann::json::object();
  // Runs on every return, early errors included, and reads the clock after the work, so a long
  // recognition does not eat into the idle time.
  struct TouchOnExit {
    RecognizerSlot& slot;
    ~TouchOnExit() { slot.last_used_ = slot.clock_(); }
  } touch{*this};

  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());
  auto identity = model_identity(config.model_path);
  if (!identity) return std::unexpected(identity.error());

  if (!(config_ && identity_ == *identity && *config_ == config)) {
    release();
    config_ = config;
    identity_ = *identity;
    gpu_failed_ = false;
  }

  // config_ keeps the backend as requested and only this copy is switched. Storing "cpu" there
  // would make the next "gpu" request look changed, clear gpu_failed_ and try the GPU again.
  RecognizerConfig effective = config;
  if (gpu_failed_) effective.backend = "cpu";

  if (!recognizer_) {
    auto built = factory_(effective);
    if (!built) return std::unexpected(built.error());
    recognizer_ = std::move(*built);
  }

  auto text = recognizer_->recognize(audio, cancel);
  if (text) {
    finish_success();
    return text;
  }
  const WorkerError error = text.error();
  if (error.kind == WorkerError::Kind::Cancelled) {
    // A worker that acknowledged the cancel is still loaded and serves the next utterance; one
    // that had to be ended is dropped.
    if (!recognizer_->worker_running()) release_recognizer();
    return std::unexpected(error);
  }
  release_recognizer();
  // A failure that crossed a user's Stop is not held against the GPU either.
  const bool retry =
      worker_recognition_failed(error) && effective.backend == "gpu" && !cancel.is_set();
  if (!retry) return std::unexpected(error);

  // Set before the CPU attempt, so later calls stay on the CPU even if this attempt fails.
  gpu_failed_ = true;
  effective.backend = "cpu";
  auto built = factory_(effective);
  if (!built) return std::unexpected(built.error());
  recognizer_ = std::move(*built);
  auto second = recognizer_->recognize(audio, cancel);
  // No third attempt: a failure here, a cancel included, drops the recognizer and is returned as
  // it is.
  if (!second) {
    release_recognizer();
    return std::unexpected(second.error());
  }
  finish_success();
  return second;
}

std::expected<bool, WorkerError> RecognizerSlot::warm_up(const RecognizerConfig& config,
                                                         std::span<const std::uint8_t> audio,
                                                         const CancelFlag& cancel) {
  if (cancel.is_set()) return std::unexpected(WorkerError::cancelled());
  auto identity = model_identity(config.model_path);
  if (!identity) return std::unexpected(identity.error());

  // Compares the requested configuration, so a recognizer that fell back to the CPU still counts
  // as warm for a "gpu" request.
  if (config_ && identity_ == *identity && *config_ == config && recognizer_ &&
      recognizer_->worker_running()) {
    last_metrics_ = nlohmann::json::object();
    last_used_ = clock_();
    return false;
  }
  // Clears away a recognizer whose worker has exited, so the call below builds a new one. The GPU
  // verdict is kept unless the configuration or model changed.
  release();
  auto text = recognize_with_fallback(config, audio, cancel);
  if (!text) return std::unexpected(text.error());
  return true;
}

}  // namespace vocette
