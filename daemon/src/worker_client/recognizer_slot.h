// SPDX-License-Identifier: GPL-3.0-or-later
// The recognition thread's one recognizer slot: keeps a resident recognizer for the
// current configuration and model file, falls back from the GPU to the CPU once, and
// tells when it has been idle long enough to release.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "clock.h"
#include "worker_client/recognizer.h"
#include "worker_client/transport.h"

namespace vocette {

inline constexpr std::chrono::seconds kRecognizerIdleLimit{180};

// Builds a recognizer for a configuration; build_recognizer bound to the worker path.
using RecognizerFactory =
    std::function<std::expected<ResidentRecognizer, WorkerError>(const RecognizerConfig&)>;

// Size and modification time of a model file or directory, to notice a replaced model.
struct ModelFileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  friend bool operator==(const ModelFileIdentity&, const ModelFileIdentity&) = default;
};

class RecognizerSlot {
 public:
  using Clock = std::function<Instant()>;

  // A slot whose recognizers run `worker_path`; the clock is the monotonic one unless given.
  explicit RecognizerSlot(std::string worker_path,
                          MonotonicClock::duration idle_limit = kRecognizerIdleLimit,
                          Clock clock = {});
  // A slot with its own factory and clock (tests, tuning).
  RecognizerSlot(RecognizerFactory factory, MonotonicClock::duration idle_limit, Clock clock);

  RecognizerSlot(RecognizerSlot&&) noexcept = default;
  RecognizerSlot& operator=(RecognizerSlot&&) noexcept = default;

  // Recognizes with the slot's recognizer, rebuilding it when the configuration or the
  // model file changed; a GPU timeout or failure is retried once on the CPU, and the
  // configuration then stays on the CPU until it changes.
  std::expected<std::string, WorkerError> recognize_with_fallback(
      const RecognizerConfig& config, std::span<const std::uint8_t> audio,
      const CancelFlag& cancel);

  // Makes sure a live recognizer for `config` exists: false if one was already there,
  // true if one was started (and ran `audio` once).
  std::expected<bool, WorkerError> warm_up(const RecognizerConfig& config,
                                           std::span<const std::uint8_t> audio,
                                           const CancelFlag& cancel);

  // Drops the recognizer (worker and metrics).
  void release() noexcept;
  // release, then forget the configuration and model identity and clear GPU failed.
  void reset() noexcept;

  // Metrics of the last successful call.
  const nlohmann::json& last_metrics() const noexcept { return last_metrics_; }
  Instant last_used() const noexcept { return last_used_; }
  MonotonicClock::duration idle_limit() const noexcept { return idle_limit_; }
  // The slot has not been used for at least the idle limit at `now`.
  bool idle_expired(Instant now) const noexcept;

  bool gpu_failed() const noexcept { return gpu_failed_; }
  bool has_recognizer() const noexcept { return recognizer_.has_value(); }
  // The live recognizer's worker process id, or -1 (tests).
  pid_t worker_pid() const noexcept { return recognizer_ ? recognizer_->worker_pid() : -1; }

 private:
  void release_recognizer() noexcept;
  void finish_success();

  RecognizerFactory factory_;
  Clock clock_;
  std::optional<ResidentRecognizer> recognizer_;
  std::optional<RecognizerConfig> config_;
  ModelFileIdentity identity_;
  bool gpu_failed_ = false;
  nlohmann::json last_metrics_ = nlohmann::json::object();
  Instant last_used_;
  MonotonicClock::duration idle_limit_;
};

}  // namespace vocette
