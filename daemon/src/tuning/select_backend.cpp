// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/select_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "diagnostics/diagnostics.h"
#include "tuning/fixtures.h"
#include "tuning/noisy_copy.h"

namespace vocette {

// Resolves a selection request in three layers. select_backend checks the request and answers
// explicit settings itself. For "auto", cached_or_measured loads the recordings, builds the cache
// key and tries the stored answer, and measurement_pass times the candidates when that gives
// nothing or a full pass was asked for. Errors travel back up, and select_backend turns those from
// the lower layers into the CPU fallback, except a cancellation. The layers share policy_,
// verdict_, last_failed_key_ and cache_ without a lock, so calls on one TuningState must not
// overlap.
std::string_view policy_word(TuningPolicy policy) {
  switch (policy) {
    case TuningPolicy::Idle:
      return "idle";
    case TuningPolicy::Manual:
      return "manual";
    case TuningPolicy::Cached:
      return "cached";
    case TuningPolicy::Measuring:
      return "measuring";
    case TuningPolicy::Measured:
      return "measured";
    case TuningPolicy::Fallback:
      return "fallback";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new policy lacks a word.
  return "idle";
}

// Fills in the hooks left empty, since calling an empty std::function throws. The launcher
// captures its own copy of the worker path, so it does not depend on this object's address.
TuningState::TuningState(Options options) : options_(std::move(options)) {
  if (!options_.launcher) {
    options_.launcher = [worker = options_.worker_path](const RecognizerConfig& config) {
      return build_recognizer(config, worker);
    };
  }
  if (!options_.clock) options_.clock = [] { return MonotonicClock::now(); };
  if (!options_.processors) options_.processors = [] { return usable_processors(); };
  cache_.path = options_.cache_path;
}

namespace {

// Keeps a processor count of 0 from becoming a thread count of 0, which build_recognizer refuses.
unsigned at_least_one(unsigned n) {
  return n == 0 ? 1 : n;
}

bool budget_valid(MonotonicClock::duration budget) {
  return budget > MonotonicClock::duration::zero() && budget <= kFullMeasurementBudget;
}

// The error_code overload does not throw; a missing or unreadable path simply counts as no
// directory.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::expected<BackendSelection, WorkerError> TuningState::select_backend(
    const SelectionRequest& request) {
  // Cleared before the request is checked, so even a refused or cancelled request leaves no
  // measurements or verdict from an earlier selection.
  pass_measurements_.clear();
  verdict_ = false;

  const std::string& backend = request.config.backend;
  if ((backend != "cpu" && backend != "gpu" && backend != "auto") || request.config.threads > 256 ||
      !budget_valid(request.budget)) {
    return std::unexpected(WorkerError::failed(std::string(kInvalidSelectionRequest)));
  }
  if (request.cancel.is_set()) return std::unexpected(WorkerError::cancelled());

  // Automatic asks for 4 threads, and the next statement caps the wish at the usable processors: a
  // setting of 0 on 2 processors gives 2, a setting of 16 on 8 gives 8.
  const std::uint32_t wanted = request.config.threads == 0 ? 4 : request.config.threads;
  const BackendSelection fallback{
      "cpu", std::min<std::uint32_t>(wanted, at_least_one(options_.processors()))};

  // A Parakeet model (a directory) has no Whisper back ends to compare.
  if (is_directory(request.config.model_path)) {
    policy_ = TuningPolicy::Manual;
    return fallback;
  }
  // An explicit back end is taken as it is, with the capped thread count, and touches neither
  // cache nor recordings.
  if (backend != "auto") {
    policy_ = TuningPolicy::Manual;
    return BackendSelection{backend, fallback.threads};
  }
  auto chosen = cached_or_measured(request, fallback);
  if (chosen) return chosen;
  // Only a cancellation reaches the caller as an error; a recording that fails to load or a pass
  // without results ends in the fallback below.
  if (chosen.error().kind == WorkerError::Kind::Cancelled) return chosen;
  policy_ = TuningPolicy::Fallback;
  verdict_ = false;
  return fallback;
}

// Tries the cache, then the memory of a failed pass, then measures. The recordings are loaded even
// when the cache will answer, because their checksums are part of the key.
std::expected<BackendSelection, WorkerError> TuningState::cached_or_measured(
    const SelectionRequest& request, const BackendSelection& fallback) {
  const std::string& language = request.config.language;
  std::vector<Fixture> fixtures;
  std::vector<std::string> languages = {language};
  // "auto" is measured on two recordings, its own and the "zh-Hans" one, so a candidate must do
  // well on both.
  if (language == "auto") languages.emplace_back("zh-Hans");
  for (const auto& l : languages) {
    auto fixture = load_fixture(options_.fixture_dir, l);
    if (!fixture) return std::unexpected(WorkerError::failed(fixture.error()));
    fixtures.push_back(std::move(*fixture));
  }

  // Unlike the fallback, this keeps 0 as 0, which measurement_candidates reads as automatic; the
  // cache key therefore tells an automatic setting from a fixed one.
  const std::uint32_t thread_limit =
      std::min<std::uint32_t>(request.config.threads, at_least_one(options_.processors()));
  std::string checksums;
  for (const auto& f : fixtures) {
    if (!checksums.empty()) checksums += ':';
    checksums += f.checksum;
  }
  const std::string fingerprint = hardware_fingerprint(
      request.config.model_path, checksums, options_.worker_path, options_.fingerprint_sources);
  const std::string key = cache_key(fingerprint, request.tuning_generation, language, thread_limit);

  // A pending full tuning skips both the cached answer and the failed-key shortcut, so it does
  // measure again.
  if (!request.full_tuning_pending) {
    if (auto cached = load_cached_selection(cache_, key, at_least_one(options_.processors()))) {
      // A fixed thread setting overrides the stored count, and the verdict below is then computed
      // for the count that will really be used.
      if (request.config.threads != 0) cached->threads = fallback.threads;
      policy_ = TuningPolicy::Cached;
      verdict_ = live_verdict(cache_.loaded_measurements, *cached);
      return *cached;
    }
    if (last_failed_key_ == key) {
      // The store after the failed pass did not succeed; do not measure again for this key.
      policy_ = TuningPolicy::Fallback;
      return fallback;
    }
  }

  // Moves the samples out of the fixtures, which is fine only because the checksums were read
  // above and the fixtures are not used again.
  std::vector<std::vector<std::uint8_t>> audio;
  for (auto& f : fixtures) audio.push_back(std::move(f.pcm));
  return measurement_pass(request, audio, thread_limit, key, fallback);
}

// Runs each candidate over the same list of clips, drops those that fail, disagree or are clearly
// slow, and lets choose_selection pick among the rest. On a result or on none it writes the cache;
// on cancellation it leaves the cache alone but still publishes the measurements taken so far.
std::expected<BackendSelection, WorkerError> TuningState::measurement_pass(
    const SelectionRequest& request, const std::vector<std::vector<std::uint8_t>>& fixtures,
    std::uint32_t thread_limit, const std::string& key, const BackendSelection& fallback) {
  policy_ = TuningPolicy::Measuring;
  if (request.slot) request.slot->release();
  if (request.on_tuning_started)
    request.on_tuning_started(TuningStarted{request.full_tuning_pending});

  // fixtures.front() below needs at least one recording.
  if (!budget_valid(request.budget) || thread_limit > 256 || fixtures.empty()) {
    return std::unexpected(WorkerError::failed(std::string(kInvalidMeasurementConfig)));
  }
  // One deadline covers all candidates together, so a slow early candidate leaves less time for
  // the later ones.
  const Instant deadline = options_.clock() + request.budget;

  // Clean and noisy audio of each fixture; run 0 is the cold run on the first clean one.
  std::vector<std::vector<std::uint8_t>> noisy;
  for (const auto& clean : fixtures) {
    auto copy = noisy_copy(clean);
    if (!copy) return std::unexpected(WorkerError::failed(copy.error()));
    noisy.push_back(std::move(*copy));
  }
  // Holds pointers into fixtures and noisy, so noisy must be complete by now; a later push_back
  // could move its elements. With recordings A and B the order is A, then A, A, noisy A twice,
  // then B, B, noisy B twice: nine runs.
  std::vector<const std::vector<std::uint8_t>*> runs = {&fixtures.front()};
  for (std::size_t f = 0; f < fixtures.size(); ++f) {
    runs.insert(runs.end(), {&fixtures[f], &fixtures[f], &noisy[f], &noisy[f]});
  }

  working_.clear();
  std::optional<std::vector<std::string>> reference;
  // No best early time yet is +inf: no candidate is stopped early.
  double best_early = std::numeric_limits<double>::infinity();
  std::vector<MeasuredResult> results;
  bool cancelled = false;

  for (const BackendSelection& candidate :
       measurement_candidates(thread_limit, at_least_one(options_.processors()))) {
    if (request.cancel.is_set()) {
      cancelled = true;
      break;
    }
    auto error_outcome = [&] {
      working_.push_back({{"kind", "benchmark"},
                          {"status", "error"},
                          {"backend", candidate.backend},
                          {"threads", candidate.threads}});
    };
    // Everything but back end and threads stays as in the session, so the timing applies to the
    // real configuration.
    RecognizerConfig config = request.config;
    config.backend = candidate.backend;
    config.threads = candidate.threads;
    auto recognizer = options_.launcher(config);
    if (!recognizer) {
      error_outcome();
      continue;
    }

    enum class Outcome { Completed, Rejected, Error, Cancelled } outcome = Outcome::Completed;
    // Infinite until a candidate has finished with a usable time. With a best early time of 200
    // ms, a later candidate is dropped when its first two warm runs average more than 300 ms.
    const double early_limit = 1.5 * best_early;
    std::vector<std::string> transcripts;
    std::vector<double> warm_times;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const Instant now = options_.clock();
      // Once the deadline has passed, the remaining candidates also stop here before their first
      // run, each leaving an error entry.
      if (now >= deadline) {
        outcome = Outcome::Error;
        break;
      }
      if (request.cancel.is_set()) {
        outcome = Outcome::Cancelled;
        break;
      }
      // A run may use what is left of the budget, but never more than 30 seconds: with 4 seconds
      // left it gets 4.
      const auto limit = std::clamp<MonotonicClock::duration>(
          deadline - now, std::chrono::milliseconds(1), kMaxRunTime);
      const Instant started = options_.clock();
      auto text = recognizer->recognize(*runs[i], request.cancel, limit);
      const Instant finished = options_.clock();
      if (!text) {
        outcome =
            text.error().kind == WorkerError::Kind::Cancelled ? Outcome::Cancelled : Outcome::Error;
        break;
      }
      const double wall_ms = to_ms(saturating_since(finished, started));
      transcripts.push_back(normalize_transcript(*text));

      const nlohmann::json& metrics = recognizer->last_metrics();
      // Copied, because release() below empties the recognizer's metrics. The fields set here
      // overwrite any of the same name from the worker.
      nlohmann::json measurement = metrics.is_object() ? metrics : nlohmann::json::object();
      measurement["kind"] = "benchmark";
      measurement["status"] = "success";
      measurement["phase"] = i == 0 ? "cold" : "warm";
      // Counts 32 bytes as one millisecond, so 64,000 bytes are 2,000 ms.
      measurement["audio_ms"] = static_cast<double>(runs[i]->size()) / 32.0;
      measurement["inference_ms"] = wall_ms;
      working_.push_back(std::move(measurement));
      // The cold run includes starting the worker and is therefore kept out of the timing.
      if (i > 0) warm_times.push_back(wall_ms);

      // The worker must name the back end it used; one that reports another, or none, would credit
      // its time to the wrong candidate.
      const auto reported = metrics.is_object() ? metrics.find("backend") : metrics.end();
      const bool backend_matches = metrics.is_object() && reported != metrics.end() &&
                                   reported->is_string() &&
                                   reported->get_ref<const std::string&>() == candidate.backend;
      const std::string& t = transcripts[i];
      // Warm runs come in pairs, so (i - 1) / 2 maps runs 1 and 2 to reference entry 0, and 3 and
      // 4 to entry 1. Run 1 must also match the cold run, and each even run the one before it, so
      // unstable output is caught. Speed is checked once, at run 2.
      const bool reject =
          !backend_matches || t.empty() || (reference && i > 0 && t != (*reference)[(i - 1) / 2]) ||
          (i == 1 && t != transcripts[0]) || (i >= 2 && i % 2 == 0 && t != transcripts[i - 1]) ||
          (i == 2 && median(warm_times).value_or(0.0) > early_limit);
      if (reject) {
        outcome = Outcome::Rejected;
        break;
      }
    }
    // Reached on every outcome, so the worker is given up before the next candidate loads its
    // model.
    recognizer->release();

    if (outcome == Outcome::Cancelled) {
      cancelled = true;
      break;
    }
    if (outcome == Outcome::Error) {
      error_outcome();
      continue;
    }
    // A rejected candidate gets no error entry; its successful runs stay in the log.
    if (outcome == Outcome::Rejected) continue;

    std::vector<std::string> per_input;
    // Takes runs 1, 3, 5 and so on, the first of each pair; the second is known to be equal by
    // now.
    for (std::size_t i = 1; i < transcripts.size(); i += 2) per_input.push_back(transcripts[i]);
    if (!reference) {
      // The GPU is only ever judged against what the CPU heard.
      if (candidate.backend != "cpu") continue;
      // The first CPU candidate to finish sets the reference, which is why the CPU has to be
      // measured before the GPU.
      reference = per_input;
    } else if (per_input != *reference) {
      continue;
    }
    const auto m = median(warm_times);
    if (!m || !std::isfinite(*m) || !(*m > 0.0)) continue;
    results.push_back({*m, candidate.backend, candidate.threads});
    // The same two runs that the check at run 2 looks at, so the limit compares like with like. A
    // completed candidate has at least four warm times.
    const double early = (warm_times[0] + warm_times[1]) / 2.0;
    best_early = std::min(best_early, early);
  }

  pass_measurements_.clear();
  // Keeps the newest entries. Four candidates with nine runs each give at most 36, so the cut
  // matters only if those lists grow.
  const std::size_t first =
      working_.size() > kMaxPassMeasurements ? working_.size() - kMaxPassMeasurements : 0;
  for (std::size_t i = first; i < working_.size(); ++i)
    pass_measurements_.push_back(sanitize_measurement(working_[i]));

  if (cancelled) return std::unexpected(WorkerError::cancelled());
  if (results.empty()) {
    (void)store_selection(cache_, key, fallback, {});
    // Remembered in case the store above failed; without it each later request with this key would
    // spend the budget again.
    last_failed_key_ = key;
    return std::unexpected(WorkerError::failed(std::string(kNoReliableResult)));
  }
  const BackendSelection choice = choose_selection(results);
  (void)store_selection(cache_, key, choice, pass_measurements_);
  policy_ = TuningPolicy::Measured;
  last_failed_key_.reset();
  verdict_ = live_verdict(pass_measurements_, choice);
  return choice;
}

}  // namespace vocette
