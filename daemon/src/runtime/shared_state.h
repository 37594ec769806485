// SPDX-License-Identifier: GPL-3.0-or-later
// The recognition runtime's shared session state, the work it queues for its thread,
// and the one lock through which the main, streaming and recognition threads meet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "audio/segmentation.h"
#include "clock.h"
#include "runtime/runtime_event.h"
#include "runtime/work_queue.h"
#include "text/text_stage.h"
#include "worker_client/recognizer.h"
#include "worker_client/transport.h"

namespace vocette {

// Queued by the service when the "model" setting changes: drop the warm recognizer.
struct ModelChanged {
  Generation generation = 0;
  Instant enqueued;
};

struct PrepareSession {
  SessionSettings settings;
  Instant enqueued;
  Generation generation = 0;
};

// One utterance to recognise; final when queued as a Job, partial as a Preview.
struct RecognitionJob {
  RecognizerConfig config;  // until the session is ready, taken from it when the job runs
  bool awaits_session = false;
  std::string model;  // the "model" setting word, for the measurement
  AudioBytes audio;
  nlohmann::json measurement;  // prefilled by the capture side
  Instant enqueued;
  Generation generation = 0;
  std::uint64_t sequence = 0;
  // Recognised during the countdown of its pause; its result is held until the
  // segment ends (the final) or the speech resumes (dropped).
  bool speculative = false;
};

using WorkRequest = std::variant<ModelChanged, PrepareSession, RecognitionJob>;
using RuntimeQueue = WorkQueue<WorkRequest>;

// Recognizer configuration in force for the current session, with its model word.
struct SessionConfiguration {
  RecognizerConfig config;
  std::string model;
  bool speculate = true;
};

enum class RunningJob { None, Final, Partial, Speculative };

// The speculative recognition of the current pause, from its queueing until its result
// is taken as the final or dropped.
struct Speculation {
  std::uint64_t sequence = 0;  // of its job
  CancelFlag cancel;           // set when the speech resumes, or the work is superseded
  // Set when the segment ended in this pause: the result is the final, with these
  // entries (the endpoint figures) over its measurement.
  std::optional<nlohmann::json> final_entries;
};

struct RuntimeState {
  std::string live_mode = "auto";
  TextOptions text_options;
  std::optional<SessionConfiguration> session;
  RunningJob running = RunningJob::None;
  std::optional<CancelFlag> running_cancel;
  std::optional<Speculation> speculation;
  Generation generation = 0;
  std::uint32_t pending_finals = 0;
  std::uint64_t sequence = 0;
  std::uint64_t wake_sequence = 0;  // partial results not newer than this are stale
  bool active = false;
  bool testing = false;
  bool auto_live_enabled = false;
  // Utterances queued while the session prepares: their audio, and what had to go.
  std::uint64_t early_bytes = 0;
  std::uint64_t early_dropped_bytes = 0;

  // The mode lets partial results run at all.
  bool live_allowed() const {
    return live_mode == "on" || (live_mode == "auto" && auto_live_enabled);
  }
  void cancel_running(bool only_partial) const {
    if (running_cancel && (!only_partial || running == RunningJob::Partial)) running_cancel->set();
  }
  // Cancels a speculation that has not become a final (or, with `even_final`, one that
  // has); the recognition thread is woken by the caller's notify.
  void drop_speculation(bool even_final) {
    if (!speculation || (speculation->final_entries && !even_final)) return;
    speculation->cancel.set();
    speculation.reset();
  }
  // A new final segment, a finish or a new generation makes older partials stale.
  void advance_wake_sequence() {
    ++sequence;
    wake_sequence = sequence;
  }
};

// Ends the process: the state's lock was held by a body that failed.
[[noreturn]] void runtime_state_poisoned();

// The state behind one mutex. A body that throws leaves the state unknown, so the
// lock is poisoned and every later use ends the process.
class SharedState {
 public:
  template <class Body>
  auto locked(Body&& body) {
    std::lock_guard lock(mutex_);
    if (poisoned_) runtime_state_poisoned();
    try {
      return body(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Waits at most `limit` for `done` (called under the lock), then runs `body` under the
  // same hold of the lock. Woken by notify().
  template <class Done, class Body>
  auto wait_then(std::chrono::nanoseconds limit, Done&& done, Body&& body) {
    std::unique_lock lock(mutex_);
    if (poisoned_) runtime_state_poisoned();
    try {
      changed_.wait_for(lock, limit, [&] { return done(state_); });
      if (poisoned_) runtime_state_poisoned();
      return body(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  void notify() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool poisoned_ = false;
  RuntimeState state_;
};

}  // namespace vocette
