// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/recognition_runtime.h"

#include <cstdio>
#include <cstdlib>

#include "audio/capture.h"
#include "paths.h"

namespace vocette {

void runtime_state_poisoned() {
  std::fputs("recognition runtime state poisoned\n", stderr);
  std::abort();
}

std::expected<RecognitionRuntime::Created, std::string> RecognitionRuntime::create(
    RuntimeConfig config, RuntimeOptions options) {
  // Core::now calls the clock unchecked, so it must be set before the thread starts.
  if (!options.clock) options.clock = [] { return MonotonicClock::now(); };
  auto [sender, receiver] = make_event_channel();
  auto core = std::shared_ptr<Core>(new Core{std::move(config), std::move(options),
                                             std::move(sender), MeasurementLog{}, SharedState{},
                                             RuntimeQueue{RuntimeQueue::kDefaultCapacity}});
  std::shared_ptr<RecognitionRuntime> runtime(new RecognitionRuntime(core));
  try {
    // std::thread has no timed join; the promise gives shutdown something to wait on with a limit.
    std::promise<void> done;
    runtime->thread_done_ = done.get_future();
    runtime->thread_ = std::thread([core, done = std::move(done)]() mutable {
      run_recognition_thread(std::move(core));
      done.set_value();
    });
  } catch (const std::system_error& e) {
    // The runtime is destroyed on this return; its shutdown finds no joinable thread and stops
    // there.
    return std::unexpected(std::string("Could not start the recognition thread: ") + e.what());
  }
  return Created{std::move(runtime), std::move(receiver)};
}

RecognitionRuntime::~RecognitionRuntime() {
  shutdown();
}

Generation RecognitionRuntime::begin_generation(bool active, bool testing) {
  const Generation generation = core_->state.locked([&](RuntimeState& s) {
    s.cancel_running(false);
    s.drop_speculation(true);
    core_->queue.clear(false);
    ++s.generation;
    s.active = active;
    s.testing = testing;
    s.pending_finals = 0;
    s.session.reset();
    s.auto_live_enabled = false;
    s.early_bytes = s.early_dropped_bytes = 0;
    s.advance_wake_sequence();
    return s.generation;
  });
  core_->state.notify();
  return generation;
}

bool RecognitionRuntime::accepts_partial(Generation generation, std::uint64_t sequence) {
  return core_->state.locked([&](RuntimeState& s) {
    // With a wake_sequence of 7, partial 7 is refused and partial 8 accepted. Advancing the mark
    // therefore retires partials that were already recognised but not yet shown.
    return generation == s.generation && s.active && s.wake_sequence < sequence && s.live_allowed();
  });
}

void RecognitionRuntime::set_live_mode(std::string mode) {
  core_->state.locked([&](RuntimeState& s) { s.live_mode = std::move(mode); });
}

void RecognitionRuntime::set_text_options(TextOptions options) {
  core_->state.locked([&](RuntimeState& s) { s.text_options = options; });
}

bool RecognitionRuntime::settle_final(Generation generation) {
  return core_->state.locked([&](RuntimeState& s) {
    if (generation != s.generation) return false;
    if (s.pending_finals > 0) --s.pending_finals;
    return true;
  });
}

void RecognitionRuntime::end_session() {
  core_->state.locked([&](RuntimeState& s) {
    s.active = false;
    s.advance_wake_sequence();
    s.cancel_running(true);
    // No segment can end its pause now.
    s.drop_speculation(false);
    core_->queue.clear(true);
  });
  core_->state.notify();
}

Generation RecognitionRuntime::generation() {
  return core_->state.locked([](RuntimeState& s) { return s.generation; });
}

bool RecognitionRuntime::is_active() {
  return core_->state.locked([](RuntimeState& s) { return s.active; });
}

bool RecognitionRuntime::is_testing() {
  return core_->state.locked([](RuntimeState& s) { return s.testing; });
}

std::uint32_t RecognitionRuntime::pending_finals() {
  return core_->state.locked([](RuntimeState& s) { return s.pending_finals; });
}

void RecognitionRuntime::start_session(Generation generation, SessionSettings settings) {
  core_->state.locked([&](RuntimeState& s) {
    if (generation != s.generation || !s.active) return;
    // The queue was emptied when this generation began, so it has room.
    (void)core_->queue.push(
        RuntimeQueue::Job{PrepareSession{std::move(settings), core_->now(), generation}});
  });
}

void RecognitionRuntime::model_changed() {
  core_->state.locked([&](RuntimeState& s) {
    (void)core_->queue.push(RuntimeQueue::Job{ModelChanged{s.generation, core_->now()}});
  });
}

bool RecognitionRuntime::shutdown() {
  std::call_once(shutdown_once_, [&] {
    begin_generation(false, false);
    (void)core_->queue.push(RuntimeQueue::Close{});
    if (!thread_.joinable()) return;
    if (thread_done_.wait_for(kShutdownJoinLimit) == std::future_status::ready) {
      thread_.join();
      return;
    }
    // The thread keeps the shared core alive for as long as it may still touch it.
    thread_.detach();
    joined_ = false;
    terminate_workers({core_->config.worker_path, paths::kParakeetWorker});
  });
  return joined_;
}

// What waits for a recognizer still loading is bounded like the capture's held audio:
// past 30 s the oldest utterances go, and the session tells the user when it is ready.
void RecognitionRuntime::hold_early(RuntimeState& s, std::uint64_t bytes) {
  s.early_bytes += bytes;
  while (s.early_bytes > kPrerollLimitBytes && drop_oldest_early(s)) {
  }
}

bool RecognitionRuntime::drop_oldest_early(RuntimeState& s) {
  auto oldest = core_->queue.take_first_job_if([](const WorkRequest& request) {
    const auto* job = std::get_if<RecognitionJob>(&request);
    return job && job->awaits_session;
  });
  if (!oldest) return false;
  const std::uint64_t gone = std::get<RecognitionJob>(*oldest).audio.size();
  s.early_bytes -= std::min(s.early_bytes, gone);
  s.early_dropped_bytes += gone;
  if (s.pending_finals > 0) --s.pending_finals;
  return true;
}

void RecognitionRuntime::deliver_capture_event(Generation generation, CaptureEvent event) {
  Core& core = *core_;
  bool notify = false;  // the recognition thread may be holding a speculative result
  core.state.locked([&](RuntimeState& s) {
    if (generation != s.generation || !(s.active || s.testing)) return;

    if (auto* failed = event.get_if<CaptureEvent::Failed>()) {
      core.events.send(RuntimeEvent::CaptureFailed{generation, std::move(failed->message)});
    } else if (event.is<CaptureEvent::NoSpeech>()) {
      core.events.send(RuntimeEvent::SilenceCheck{generation});
    } else if (auto* segment = event.get_if<CaptureEvent::Segment>()) {
      nlohmann::json measurement = {
          {"endpoint_ms", segment->endpoint_ms},
          {"endpoint_reason", std::string(endpoint_reason_word(segment->reason))}};
      if (!s.active) return;
      s.advance_wake_sequence();
      s.cancel_running(true);
      core.queue.clear(true);
      if (s.speculation && !s.speculation->final_entries &&
          segment->reason == EndpointReason::Silence) {
        // The pause lasted: the speculative result, held or still coming, is the final.
        // Its audio lacks only the rest of the countdown, which the detector called
        // non-speech.
        s.speculation->final_entries = std::move(measurement);
        ++s.pending_finals;
        core.events.send(RuntimeEvent::SegmentQueued{generation});
        notify = true;
        return;
      }
      // A maximum-length or finished segment takes the normal way.
      if (s.speculation) {
        s.drop_speculation(false);
        notify = true;
      }
      // Found while the session prepares: it waits behind the preparation, which sets
      // the configuration it runs with.
      RecognitionJob job{s.session ? s.session->config : RecognizerConfig{},
                         !s.session,
                         s.session ? s.session->model : std::string(),
                         std::move(segment->audio),
                         std::move(measurement),
                         core.now(),
                         generation,
                         s.sequence};
      const bool early = job.awaits_session;
      const std::uint64_t bytes = job.audio.size();
      auto pushed = core.queue.push(RuntimeQueue::Job{std::move(job)});
      // While it prepares, a full queue lets its oldest utterance go instead of the session.
      if (!pushed && early && drop_oldest_early(s))
        pushed = core.queue.push(std::move(pushed.error().item));
      if (pushed) {
        ++s.pending_finals;
        if (early) hold_early(s, bytes);
        core.events.send(RuntimeEvent::SegmentQueued{generation});
      } else {
        s.active = false;
        core.events.send(RuntimeEvent::QueueFull{generation});
      }
    } else if (auto* pause = event.get_if<CaptureEvent::Pause>()) {
      if (!s.active || !s.session || !s.session->speculate || s.speculation) return;
      // Never ahead of an earlier segment: only when none waits or is being recognised.
      if (s.running == RunningJob::Final || s.running == RunningJob::Speculative ||
          core.queue.has_jobs())
        return;
      // A running partial gives way; partials queued before the pause are stale.
      s.cancel_running(true);
      core.queue.clear(true);
      s.advance_wake_sequence();
      RecognitionJob job{s.session->config,
                         false,
                         s.session->model,
                         std::move(pause->audio),
                         nlohmann::json::object(),
                         core.now(),
                         generation,
                         s.sequence,
                         true};
      if (core.queue.push(RuntimeQueue::Job{std::move(job)}))
        s.speculation = Speculation{s.sequence, CancelFlag(), std::nullopt};
    } else if (event.is<CaptureEvent::Resumed>()) {
      if (s.speculation) {
        s.drop_speculation(false);
        notify = true;
      }
    } else if (auto* partial = event.get_if<CaptureEvent::Partial>()) {
      // While a pause is being recognised, a preview of the same words is worth nothing.
      if (!s.active || !s.live_allowed() || !s.session || s.speculation) return;
      ++s.sequence;
      RecognitionJob job{
          s.session->config,        false,      s.session->model, std::move(partial->audio),
          nlohmann::json::object(), core.now(), generation,       s.sequence};
      // Refused while a final waits: partial work never delays final work.
      (void)core.queue.push(RuntimeQueue::Preview{std::move(job)});
    }
  });
  if (notify) core.state.notify();
}

}  // namespace vocette
