// SPDX-License-Identifier: GPL-3.0-or-later
// Back-end and thread selection before a dictation session: explicit settings win,
// "auto" is answered from the performance cache or by a timed measurement pass over
// the benchmark recordings, and the CPU is the fallback whatever goes wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "tuning/cache.h"
#include "tuning/fingerprint.h"
#include "tuning/selection_rules.h"
#include "tuning/selection_types.h"
#include "worker_client/recognizer.h"
#include "worker_client/recognizer_slot.h"
#include "worker_client/transport.h"

namespace vocette {

inline constexpr std::string_view kInvalidSelectionRequest =
    "Invalid backend override or measurement budget";
inline constexpr std::string_view kInvalidMeasurementConfig =
    "Invalid performance measurement configuration";
inline constexpr std::string_view kNoReliableResult =
    "No reliable performance benchmark result; CPU fallback remains available";
inline constexpr MonotonicClock::duration kQuickMeasurementBudget = std::chrono::seconds(10);
inline constexpr MonotonicClock::duration kFullMeasurementBudget = std::chrono::seconds(60);
inline constexpr MonotonicClock::duration kMaxRunTime = std::chrono::seconds(30);
inline constexpr std::size_t kMaxPassMeasurements = 100;

// The state of the latest selection, read by the recognition runtime.
enum class TuningPolicy { Idle, Manual, Cached, Measuring, Measured, Fallback };
std::string_view policy_word(TuningPolicy policy);

// Sent when a measurement pass begins; full = the 60-second pass was requested.
struct TuningStarted {
  bool full = false;
};
using TuningStartedSink = std::function<void(const TuningStarted&)>;

struct SelectionRequest {
  // The session's configuration; backend still holds the setting ("cpu", "gpu",
  // "auto") and threads the setting (0 = automatic).
  RecognizerConfig config;
  CancelFlag cancel;
  bool full_tuning_pending = false;
  std::uint32_t tuning_generation = 0;
  MonotonicClock::duration budget = kQuickMeasurementBudget;
  // The runtime's slot, released before a pass so two models never load at once.
  RecognizerSlot* slot = nullptr;
  TuningStartedSink on_tuning_started;
};

class TuningState {
 public:
  struct Options {
    std::filesystem::path fixture_dir;
    std::string worker_path;
    std::filesystem::path cache_path;      // default_cache_path() in the daemon
    RecognizerFactory launcher;            // build_recognizer with worker_path unless set
    std::function<Instant()> clock;        // the monotonic clock unless set
    std::function<unsigned()> processors;  // usable_processors unless set
    FingerprintSources fingerprint_sources;
  };

  explicit TuningState(Options options);

  // The back end and threads for a session, or Cancelled, or Failed with
  // kInvalidSelectionRequest. Updates the policy, the pass measurements, the
  // live-transcription verdict and, after a pass, the cache file.
  std::expected<BackendSelection, WorkerError> select_backend(const SelectionRequest& request);

  TuningPolicy policy() const noexcept { return policy_; }
  // Sanitised measurements of the latest pass, at most 100, oldest first.
  const std::vector<nlohmann::json>& pass_measurements() const noexcept {
    return pass_measurements_;
  }
  bool live_transcription_verdict() const noexcept { return verdict_; }
  const std::optional<std::string>& last_failed_key() const noexcept { return last_failed_key_; }
  const PerformanceCache& cache() const noexcept { return cache_; }

 private:
  std::expected<BackendSelection, WorkerError> cached_or_measured(const SelectionRequest& request,
                                                                  const BackendSelection& fallback);
  std::expected<BackendSelection, WorkerError> measurement_pass(
      const SelectionRequest& request, const std::vector<std::vector<std::uint8_t>>& fixtures,
      std::uint32_t thread_limit, const std::string& key, const BackendSelection& fallback);

  Options options_;
  PerformanceCache cache_;
  std::vector<nlohmann::json> working_;
  std::vector<nlohmann::json> pass_measurements_;
  std::optional<std::string> last_failed_key_;
  TuningPolicy policy_ = TuningPolicy::Idle;
  bool verdict_ = false;
};

}  // namespace vocette
