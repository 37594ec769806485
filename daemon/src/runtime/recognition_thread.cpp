// SPDX-License-Identifier: GPL-3.0-or-later
// The recognition thread: the only thread that talks to recognition workers and to
// OpenCC. It takes work from the queue, prepares sessions, recognises utterances, puts
// their text through the text stage and releases an idle recognizer.
#include <pthread.h>

#include <optional>
#include <string_view>
#include <utility>

#include "models.h"
#include "runtime/recognition_runtime.h"
#include "text/text_stage.h"
#include "tuning/cache.h"
#include "tuning/fixtures.h"
#include "tuning/select_backend.h"

namespace vocette {
namespace {

// Does a runtime's recognition work on one thread. The loop in run() pops a request, perform()
// checks it against the shared state and publishes its cancel flag, and a preparing or recognising
// method then does the slow part with the state unlocked. Outcomes leave through the event channel
// and figures through the measurement log. A prepared session is stored in the shared state, from
// which the capture side configures later jobs. The recognizer slot, the text stage and the tuning
// state are private to the thread's object and need no lock.
std::string_view status_word(const WorkerError& error) {
  switch (error.kind) {
    case WorkerError::Kind::Cancelled:
      return "cancelled";
    case WorkerError::Kind::TimedOut:
      return "timeout";
    default:
      return "error";
  }
}

class RecognitionThread {
 public:
  explicit RecognitionThread(std::shared_ptr<RecognitionRuntime::Core> core)
      : core_(std::move(core)),
        slot_(core_->config.worker_path, core_->options.idle_limit, core_->options.clock),
        text_(core_->options.opencc_libraries),
        tuning_(tuning_options(*core_)) {}

  // The wait is bounded by `pop_wait`, 5 s by default, so that a thread without work comes round
  // to check the idle limit. That check happens only on a time-out, not between jobs that follow
  // each other closely.
  void run() {
    for (;;) {
      auto item = core_->queue.pop(core_->options.pop_wait);
      if (std::holds_alternative<RuntimeQueue::Closed>(item)) return;
      if (std::holds_alternative<RuntimeQueue::TimedOut>(item)) {
        if (slot_.idle_expired(core_->now())) release();
        continue;
      }
      if (auto* job = std::get_if<RuntimeQueue::Job>(&item))
        perform(std::move(job->job), false);
      else
        perform(std::move(std::get<RuntimeQueue::Preview>(item).job), true);
    }
  }

 private:
  // The converter goes with the recognizer it served.
  void release() {
    slot_.release();
    text_.release();
  }

  // Static because it runs in the constructor's initialiser list, before `tuning_` exists.
  static TuningState::Options tuning_options(const RecognitionRuntime::Core& core) {
    TuningState::Options options;
    options.fixture_dir = core.config.benchmark_dir;
    options.worker_path = core.config.worker_path;
    options.cache_path =
        core.options.cache_path.empty() ? default_cache_path() : core.options.cache_path;
    options.processors = core.options.processors;
    if (core.options.fingerprint_sources)
      options.fingerprint_sources = *core.options.fingerprint_sources;
    return options;
  }

  // Each request type in the variant must have a `generation` member, or this does not compile.
  static Generation generation_of(const WorkRequest& request) {
    return std::visit([](const auto& r) { return r.generation; }, request);
  }

  // Decides under the lock whether the request is still wanted and marks it as running in the same
  // step, so a cancel from another thread finds either a job not yet admitted or one with its flag
  // in place. A refused request ends here without an event or a measurement.
  void perform(WorkRequest request, bool partial) {
    CancelFlag cancel;
    const auto* job = std::get_if<RecognitionJob>(&request);
    const bool speculative = job && job->speculative;
    const bool admitted = core_->state.locked([&](RuntimeState& s) {
      // Beginning a generation empties the queue, but an item popped just before that escapes it;
      // this comparison stops it.
      if (generation_of(request) != s.generation) return false;
      if (speculative) {
        // Dropped before it started: the speech resumed.
        if (!s.speculation || s.speculation->sequence != job->sequence) return false;
        // The speculation got its flag when the pause was queued, before this job started. The
        // fresh local flag would be unknown to it.
        cancel = s.speculation->cancel;
        s.running = RunningJob::Speculative;
        s.running_cancel = cancel;
        return true;
      }
      if (auto* early = std::get_if<RecognitionJob>(&request); early && early->awaits_session) {
        // The job was queued behind the preparation without a configuration. No session now means
        // that the preparation did not get as far as storing one.
        if (!s.session) return false;
        early->config = s.session->config;
        early->model = s.session->model;
        early->awaits_session = false;
      }
      if (partial) {
        const auto& job = std::get<RecognitionJob>(request);
        // A preview numbered 7 is refused once a newer one has raised `s.sequence` to 8, and also
        // once `wake_sequence` has reached 7, the same limit accepts_partial() applies to results.
        if (!s.active || job.sequence != s.sequence || s.wake_sequence >= job.sequence ||
            !s.live_allowed())
          return false;
      }
      // Preparations and model changes count as Final too, so deliver_capture_event() does not
      // start a speculation while one of them runs.
      s.running = partial ? RunningJob::Partial : RunningJob::Final;
      s.running_cancel = cancel;
      return true;
    });
    if (!admitted) return;

    if (std::holds_alternative<ModelChanged>(request)) {
      slot_.reset();
      text_.release();
    } else if (auto* prepare = std::get_if<PrepareSession>(&request))
      prepare_session(*prepare, cancel);
    else if (speculative)
      recognize_speculatively(std::get<RecognitionJob>(request), cancel);
    else
      recognize(std::get<RecognitionJob>(request), partial, cancel);

    // Left at its old value, `running` would make deliver_capture_event() take a finished final
    // for a busy one and turn away later pauses.
    core_->state.locked([](RuntimeState& s) {
      s.running = RunningJob::None;
      s.running_cancel.reset();
    });
  }

  void prepare_session(const PrepareSession& request, const CancelFlag& cancel) {
    auto prepared = prepare(request, cancel);
    // Nothing more to do on success: prepare() has stored the session and sent SessionReady
    // itself.
    if (prepared) return;
    const WorkerError& error = prepared.error();
    // "prepare" is no kind of the measurement schema: the entry keeps only its status.
    core_->log.record({{"kind", "prepare"}, {"status", status_word(error)}, {"audio_ms", 0}});
    // A cancelled preparation leaves its log entry but is not reported as a failure.
    if (error.kind == WorkerError::Kind::Cancelled) return;
    core_->state.locked([&](RuntimeState& s) {
      if (request.generation != s.generation) return;
      // Utterances found while it prepared cannot run without a recognizer.
      core_->queue.clear(false);
      // Follows the cleared queue: the finals counted here will not run, so no result would settle
      // them.
      s.pending_finals = 0;
      // Sent with the state locked, so no new generation can begin between the check and the send.
      // The channel takes its own lock inside this one and runs handlers outside it, so a handler
      // may use the state.
      core_->events.send(RuntimeEvent::PhraseFailed{error.text(), request.generation});
    });
  }

  // A finished session still prepares for the utterances it left; a stopped one not.
  static bool superseded(const RuntimeState& s, Generation generation, const CancelFlag& cancel) {
    // For example, a session ended with two finals pending is still prepared, while one ended with
    // none is given up. Callers hold the state lock, so the answer stays true for what they do
    // next.
    return cancel.is_set() || generation != s.generation || (!s.active && s.pending_finals == 0);
  }

  std::expected<void, WorkerError> start_detector(Generation generation, const CancelFlag& cancel) {
    auto detector = start_speech_detector(core_->config.worker_path,
                                          core_->config.speech_detection_model, cancel);
    if (!detector) return std::unexpected(detector.error());
    // Copied before the detector is moved into the event below.
    nlohmann::json measurement = detector->metrics;
    measurement.update({{"kind", "benchmark"},
                        {"engine", "vad"},
                        {"backend", "cpu"},
                        {"threads", 1},
                        {"status", "success"}});
    core_->log.record(measurement);

    std::optional<SpeechDetector> unused;
    const bool sent = core_->state.locked([&](RuntimeState& s) {
      if (superseded(s, generation, cancel)) {
        unused.emplace(std::move(detector->detector));
        return false;
      }
      core_->events.send(RuntimeEvent::CaptureReady{std::move(detector->detector), generation});
      return true;
    });
    // Terminating the superseded detector's worker happens outside the lock.
    unused.reset();
    // Reported as a cancellation so that prepare() stops before the costly selection and model
    // load.
    if (!sent) return std::unexpected(WorkerError::cancelled());
    return {};
  }

  // Works in stages: speech detector, choice of backend, warm-up, then the session itself. A
  // failing stage returns its error at once, and since the session is stored last, a failed
  // preparation leaves none behind for jobs to pick up.
  std::expected<void, WorkerError> prepare(const PrepareSession& request,
                                           const CancelFlag& cancel) {
    const SessionSettings& settings = request.settings;
    const Generation generation = request.generation;
    const auto& dirs = core_->options.model_directories;
    RecognizerConfig config{.model_path = (dirs ? resolve_model_path(settings.model, *dirs)
                                                : resolve_model_path(settings.model))
                                              .string(),
                            .language = settings.language,
                            .backend = settings.recognition_backend,
                            .threads = settings.recognition_threads,
                            .candidate_count = 5,
                            .no_fallback = false,
                            .no_flash_attention = false};

    // The detector first: it starts in milliseconds, so the capture already open can
    // classify what it holds while the model loads.
    if (auto started = start_detector(generation, cancel); !started) return started;

    SelectionRequest selection_request{
        .config = config,
        .cancel = cancel,
        .full_tuning_pending = settings.full_tuning_pending,
        .tuning_generation = settings.tuning_generation,
        .budget = settings.full_tuning_pending ? kFullMeasurementBudget : kQuickMeasurementBudget,
        .slot = &slot_,
        .on_tuning_started = [events = core_->events, generation](const TuningStarted& started) {
          events.send(RuntimeEvent::TuningStarted{generation, started.full});
        }};
    auto selection = tuning_.select_backend(selection_request);
    // Recorded before the selection is checked, so the figures of a failed or cancelled pass are
    // kept as well. Each entry is a copy because the model name is added to it.
    for (nlohmann::json measurement : tuning_.pass_measurements()) {
      measurement["model"] = settings.model;
      core_->log.record(measurement);
    }
    if (!selection) return std::unexpected(selection.error());
    // Carries the tuning generation rather than the session's and is sent without a check for
    // supersession, so the outcome of a full tuning is passed on even if the session has ended
    // meanwhile.
    if (settings.full_tuning_pending)
      core_->events.send(RuntimeEvent::TuningFinished{settings.tuning_generation, *selection});

    const TuningPolicy policy = tuning_.policy();
    // The slot outlives a session and may still report a GPU failure from an earlier one. A gpu
    // choice under the Manual policy therefore starts from a reset slot, as does every Measured
    // selection.
    if ((policy == TuningPolicy::Manual && selection->backend == "gpu" && slot_.gpu_failed()) ||
        policy == TuningPolicy::Measured)
      slot_.reset();

    // The values from the settings were input to the selection; warm-up and session use what it
    // chose.
    config.backend = selection->backend;
    config.threads = selection->threads;
    core_->events.send(RuntimeEvent::ModelLoading{generation});

    auto fixture = load_fixture(core_->config.benchmark_dir, settings.language);
    // Marked as failed, not cancelled, so prepare_session() reports it to the service.
    if (!fixture) return std::unexpected(WorkerError::failed(fixture.error()));

    auto warmed = slot_.warm_up(config, fixture->pcm, cancel);
    if (!warmed) return std::unexpected(warmed.error());
    // False is a success too, just without a measurement to log.
    if (*warmed) {
      nlohmann::json measurement = slot_.last_metrics();
      measurement.update({{"kind", "benchmark"}, {"status", "success"}});
      core_->log.record(measurement);
    }

    // Selection and warm-up can take long, so the generation is checked once more. Storing the
    // session and announcing it share one lock: from then on new segments are queued with this
    // configuration, and those already waiting receive it in perform().
    const bool ready = core_->state.locked([&](RuntimeState& s) {
      if (superseded(s, generation, cancel)) return false;
      s.session =
          SessionConfiguration{config, settings.model, settings.speculative_recognition};
      s.auto_live_enabled = tuning_.live_transcription_verdict();
      core_->events.send(RuntimeEvent::SessionReady{generation, s.early_dropped_bytes});
      return true;
    });
    if (!ready) return std::unexpected(WorkerError::cancelled());
    return {};
  }

  // Handles finals and previews, the speculative ones excepted. It does not lower
  // `pending_finals`; that is left to settle_final().
  void recognize(RecognitionJob& job, bool partial, const CancelFlag& cancel) {
    const char* kind = partial ? "partial" : "final";
    const Instant start = core_->now();
    auto text = slot_.recognize_with_fallback(job.config, job.audio, cancel);
    if (!text) {
      const WorkerError& error = text.error();
      // 32 bytes of audio make one millisecond, so 64000 bytes are logged as 2000 ms.
      core_->log.record({{"kind", kind},
                         {"status", status_word(error)},
                         {"audio_ms", static_cast<double>(job.audio.size()) / 32.0}});
      // A failed preview is only logged, since its utterance can still arrive as a final. A
      // cancelled job was stopped on purpose and sends nothing.
      if (!partial && error.kind != WorkerError::Kind::Cancelled)
        core_->events.send(RuntimeEvent::PhraseFailed{error.text(), job.generation});
      return;
    }

    const Instant finished = core_->now();
    // Later keys replace earlier ones, so the runtime's own entries win over a worker's.
    nlohmann::json measurement = slot_.last_metrics();
    measurement.update(job.measurement);
    measurement.update({{"kind", kind},
                        {"model", job.model},
                        {"status", "success"},
                        {"queue_ms", to_ms(saturating_since(start, job.enqueued))}});
    const std::uint32_t ticket = core_->log.record(measurement);

    const TextOptions options = core_->state.locked([&](RuntimeState& s) {
      // Only the recognition itself is timed, not the wait in the queue: a preview of 450 ms
      // switches live transcription off, one of exactly 400 ms does not. The generation test keeps
      // a slow preview of an old session from affecting its successor.
      if (partial && saturating_since(finished, start) > kAutoLiveLimit &&
          job.generation == s.generation && s.live_mode == "auto")
        s.auto_live_enabled = false;
      // Read after the recognition, so options changed while it ran already apply to this text.
      return s.text_options;
    });
    PreparedText prepared = text_.prepare(*text, job.config.language, options, !partial);
    // Sent without another look at the generation, so a result can be stale on arrival. Its
    // generation and sequence let the receiving side check it with settle_final() or
    // accepts_partial().
    core_->events.send(RuntimeEvent::Result{std::move(prepared.text), finished, job.generation,
                                            job.sequence, ticket, partial, prepared.stop,
                                            std::move(prepared.notice)});
  }

  // Recognises the utterance so far during its pause and holds the text until the
  // segment ends in that pause (the text is then the final, sent at once) or the speech
  // resumes (dropped). A dropped one leaves a "cancelled" measurement of kind "final"
  // marked "speculation": "cancelled", so its wasted work shows in the report.
  void recognize_speculatively(RecognitionJob& job, const CancelFlag& cancel) {
    const Instant start = core_->now();
    auto text = slot_.recognize_with_fallback(job.config, job.audio, cancel);
    nlohmann::json figures = slot_.last_metrics();
    // By the time the text is there, the speculation may have been dropped or replaced by that of
    // a later pause with another sequence, which must be left alone.
    const auto is_ours = [&](const RuntimeState& s) {
      return s.speculation && s.speculation->sequence == job.sequence &&
             job.generation == s.generation;
    };
    // The countdown is at most the silence timeout of audio; a capture that stops
    // delivering ends its generation, so this bound only guards against a lost event.
    std::optional<nlohmann::json> final_entries;
    // A failed recognition waits as well: whether the failure matters is known only once the pause
    // has become a final or the speech has resumed.
    if (text || text.error().kind != WorkerError::Kind::Cancelled) {
      // Blocks this thread, and with it any queued work, until deliver_capture_event() notifies or
      // 5 s have passed. If the segment ended during the recognition, the condition already holds
      // and there is no wait.
      final_entries = core_->state.wait_then(
          kSpeculationHoldLimit,
          [&](const RuntimeState& s) { return !is_ours(s) || s.speculation->final_entries; },
          [&](RuntimeState& s) -> std::optional<nlohmann::json> {
            if (!is_ours(s) || !s.speculation->final_entries) {
              // Reached when the hold ran out. Clearing the speculation lets a segment that still
              // arrives take the normal way instead of waiting for a result already given up.
              if (is_ours(s)) s.speculation.reset();
              return std::nullopt;
            }
            auto entries = std::move(*s.speculation->final_entries);
            s.speculation.reset();
            return entries;
          });
    } else {
      core_->state.locked([&](RuntimeState& s) {
        if (is_ours(s) && !s.speculation->final_entries) s.speculation.reset();
      });
    }
    const double audio_ms = static_cast<double>(job.audio.size()) / 32.0;
    if (!final_entries) {
      // Wasted: the speech went on. The worker's figures stay for the accounting.
      figures.update({{"kind", "final"},
                      {"status", "cancelled"},
                      {"speculation", "cancelled"},
                      {"audio_ms", audio_ms}});
      core_->log.record(figures);
      return;
    }
    if (!text) {
      // The final's own recognition failed, as a queued final would have.
      const WorkerError& error = text.error();
      core_->log.record({{"kind", "final"},
                         {"status", status_word(error)},
                         {"audio_ms", audio_ms},
                         {"speculation", "used"}});
      core_->events.send(RuntimeEvent::PhraseFailed{error.text(), job.generation});
      return;
    }
    // Taken after the hold, so it includes the wait for the segment's end and not just the
    // recognition.
    const Instant finished = core_->now();
    // Adds the endpoint figures of the segment, which did not exist when the pause was queued with
    // an empty measurement.
    figures.update(*final_entries);
    figures.update({{"kind", "final"},
                    {"model", job.model},
                    {"status", "success"},
                    {"speculation", "used"},
                    {"queue_ms", to_ms(saturating_since(start, job.enqueued))}});
    const std::uint32_t ticket = core_->log.record(figures);
    // The held text becomes a final like any other: the one text stage prepares it.
    const TextOptions options =
        core_->state.locked([](RuntimeState& s) { return s.text_options; });
    PreparedText prepared = text_.prepare(*text, job.config.language, options, true);
    core_->events.send(RuntimeEvent::Result{std::move(prepared.text), finished, job.generation,
                                            job.sequence, ticket, false, prepared.stop,
                                            std::move(prepared.notice)});
  }

  // Declared first because members are initialised in this order and the ones below read their
  // settings through it.
  std::shared_ptr<RecognitionRuntime::Core> core_;
  RecognizerSlot slot_;
  TextStage text_;
  TuningState tuning_;
};

}  // namespace

// The temporary object is destroyed before this returns, so the cleanup of its slot and text stage
// is part of what shutdown() waits for. Linux limits a thread name to 15 characters; a longer one
// would not be set.
void run_recognition_thread(std::shared_ptr<RecognitionRuntime::Core> core) {
  // Named so that a stack dump or a leak check can tell it apart.
  pthread_setname_np(pthread_self(), kRecognitionThreadName);
  RecognitionThread(std::move(core)).run();
}

}  // namespace vocette
