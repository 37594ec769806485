// SPDX-License-Identifier: GPL-3.0-or-later
// The session state machine: Start, Stop, Finish, the runtime's events and the tick.
#include "service/dictation_service.h"

#include "service/settings.h"
#include "service/status.h"

namespace vocette {

using namespace status;

// Runs one dictation at a time as a set of states driven by bus calls, runtime events and a tick.
// Start opens the microphone at once while the recognizer prepares; the detector joins the capture
// when it arrives, and the session listens once it is ready. Each session carries a generation,
// and events of an earlier one are dropped by comparing it with the runtime's current one.
// Finishing flushes the audio and lets queued utterances complete, whereas stopping begins a new
// generation and so abandons them.
DictationService::DictationService(ServiceDependencies deps)
    : settings_(G_SETTINGS(g_object_ref(deps.settings))),
      connection_(G_DBUS_CONNECTION(g_object_ref(deps.connection))),
      runtime_(std::move(deps.runtime)),
      capture_factory_(std::move(deps.capture_factory)),
      cue_(deps.cue ? std::move(deps.cue) : make_cue_player()),
      clock_(deps.clock ? std::move(deps.clock) : [] { return MonotonicClock::now(); }),
      quit_(std::move(deps.quit)),
      model_directories_(deps.model_directories ? *deps.model_directories
                                                : default_model_directories()),
      shell_owner_(std::move(deps.shell_owner)),
      state_(kIdle),
      detail_(kReady),
      last_activity_(clock_()),
      levels_(std::make_shared<LevelGate>(deps.connection)) {
  // Set once here; settings_changed() keeps them up to date afterwards.
  runtime_->set_text_options(text_options(settings_.get()));
}

// A capture still open stops with the service, before the runtime it feeds.
DictationService::~DictationService() {
  stop_capture(false);
}

// Closes the level gate even when no capture is open. The handle leaves the member before stop()
// runs, so the service already counts as having no capture while it stops. With flush, the
// buffered audio is still turned into segments.
void DictationService::stop_capture(bool flush) {
  levels_->close();
  if (!capture_) return;
  auto capture = std::move(capture_);
  capture->stop(flush);
}

std::expected<std::unique_ptr<CaptureHandle>, std::string> DictationService::open_capture(
    Generation g, bool hold_until_detector) {
  // Holds the runtime and the gate by shared pointer rather than the service itself, since the
  // sink may outlive it. Levels go straight to the bus; every other event goes to the runtime,
  // tagged with the generation the capture was opened for.
  EventSink sink = [runtime = runtime_, levels = levels_, g](CaptureEvent event) {
    if (auto* level = event.get_if<CaptureEvent::Level>()) return levels->emit(g, level->value);
    runtime->deliver_capture_event(g, std::move(event));
  };
  CaptureConfig config = capture_config(settings_.get());
  config.hold_until_detector = hold_until_detector;
  return capture_factory_->open(config, std::nullopt, std::move(sink));
}

// The notice stands for 1.8 seconds, until the first tick past that deadline returns the state to
// listening.
void DictationService::no_speech(Generation g) {
  set_state(kNoSpeech, kNoSpeechDetected);
  no_speech_timer_ = NoSpeechTimer{g, now() + kNoSpeechDisplay};
}

// Ends the session but lets phrases already queued complete. With two still pending, the state is
// finishing with this message; when the last is done, follow_up_final() shows the stored error.
void DictationService::phrase_failure(Generation g, const std::string& message, bool settle) {
  if (!current(g)) return;
  if (settle) runtime_->settle_final(g);
  runtime_->end_session();
  stop_capture(false);
  last_error_ = message;
  set_state(runtime_->pending_finals() > 0 ? kFinishing : kError, message);
}

void DictationService::stop_activity(bool cue) {
  bool wanted = cue;
  // Read before the new generation begins, which changes what is active. A cue sounds only if a
  // dictation or a test was really running.
  if (!runtime_->is_active()) wanted = cue && runtime_->is_testing();
  // Comes before the capture stops, so whatever the old capture still delivers is already out of
  // date.
  runtime_->begin_generation(false, false);
  stop_capture(false);
  no_speech_timer_.reset();
  finish_pending_ = finished_early_ = false;
  if (wanted) play_cue();
  set_state(kIdle, kReady);
}

// A Start during a running dictation succeeds and changes nothing.
void DictationService::start(MethodCall& call) {
  if (runtime_->is_active()) return call.reply();
  stop_capture(false);  // a microphone test may be running
  runtime_->begin_generation(false, false);
  const SessionSettings session = read_session_settings(settings_.get());
  const char* refusal = nullptr;
  // The language is checked first, so an unsupported one is reported even if the model is not
  // installed either.
  if (session.model == "parakeet" && !parakeet_supports_language(session.language))
    refusal = kParakeetLanguage;
  else if (!model_installed(std::string_view(session.model), model_directories_))
    refusal = kModelNotInstalled;
  if (refusal) {
    set_state(kError, refusal);
    return call.fail(kServiceError, refusal);
  }
  // The generation must exist before the capture opens, because the sink tags its events with it.
  const Generation g = runtime_->begin_generation(true, false);
  last_error_.clear();
  no_speech_timer_.reset();
  detector_attached_ = session_ready_ = finish_pending_ = finished_early_ = false;
  set_state(kPreparing, kLoadingModel);
  // The microphone opens now, not once the session is ready: people talk at the press.
  auto opened = open_capture(g, true);
  if (!opened) {
    // Retires the generation just begun, so the runtime is not left active without a microphone.
    runtime_->begin_generation(false, false);
    const std::string message = kMicrophoneUnavailable + opened.error();
    set_state(kError, message);
    return call.fail(kServiceError, message);
  }
  capture_ = std::move(*opened);
  runtime_->start_session(g, session);
  call.reply();
}

bool DictationService::preparing(Generation g) {
  // An early finish ends the session, so finished_early_ stands in for is_active() until the
  // recognizer is ready.
  return current(g) && !session_ready_ && (runtime_->is_active() || finished_early_);
}

void DictationService::finish_while_preparing() {
  // A repeated Finish neither plays a second cue nor ends the input again.
  if (finish_pending_ || finished_early_) return;
  play_cue();
  if (detector_attached_) return finish_early();
  // What was said stays held until the detector comes to classify it.
  if (capture_) capture_->end_input();
  finish_pending_ = true;
}

// The held audio is classified and its utterances queued; the preparation goes on for
// them, and the session ends as a finish does once they are recognized.
void DictationService::finish_early() {
  finish_pending_ = false;
  // Flushed before end_session(), as only an open session takes the last segments.
  stop_capture(true);
  runtime_->end_session();
  if (runtime_->pending_finals() > 0) {
    finished_early_ = true;
    return;
  }
  runtime_->begin_generation(false, false);  // nothing was said: the preparation goes
  set_state(kIdle, kReady);
}

// Does nothing without an active dictation. The cue follows the capture's stop, so it is not
// recorded.
void DictationService::finish() {
  if (!runtime_->is_active()) return;
  if (!session_ready_) return finish_while_preparing();
  // The buffered audio becomes a last segment while the session still takes segments.
  stop_capture(true);
  runtime_->end_session();
  play_cue();
  if (runtime_->pending_finals() > 0)
    set_state(kFinishing, kFinishingRecognition);
  else
    set_state(kIdle, kReady);
}

void DictationService::handle_event(RuntimeEvent event) {
  using E = RuntimeEvent;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::TuningStarted>) {
          if (!preparing(e.generation)) return;
          // A full tuning counts down from 60 seconds, a short one from 10.
          const std::int64_t seconds = e.full ? 60 : 10;
          countdown_ =
              Countdown{now() + std::chrono::seconds(seconds), e.generation, e.full, seconds};
          set_state(kCalibrating, countdown_detail(e.full, seconds));
        } else if constexpr (std::is_same_v<T, E::ModelLoading>) {
          if (!preparing(e.generation)) return;
          set_state(kPreparing, kLoadingModel);
        } else if constexpr (std::is_same_v<T, E::TuningFinished>) {
          record_tuning_finished(settings_.get(), e.tuning_generation);
        } else if constexpr (std::is_same_v<T, E::CaptureReady>) {
          on_capture_ready(e);
        } else if constexpr (std::is_same_v<T, E::SegmentQueued>) {
          // Utterances queued during preparation leave the state alone; on_session_ready() finds
          // them by the pending count.
          if (current(e.generation) && runtime_->is_active() && session_ready_)
            set_state(kRecognizing, kRecognizingDetail);
        } else if constexpr (std::is_same_v<T, E::QueueFull>) {
          phrase_failure(e.generation, kCannotKeepUp, false);
        } else if constexpr (std::is_same_v<T, E::SilenceCheck>) {
          if (current(e.generation) && runtime_->is_active() && runtime_->pending_finals() == 0 &&
              state_ == kListening)
            no_speech(e.generation);
        } else if constexpr (std::is_same_v<T, E::CaptureFailed>) {
          on_capture_failed(e.generation, e.message);
        } else if constexpr (std::is_same_v<T, E::Result>) {
          on_result(e);
        } else if constexpr (std::is_same_v<T, E::PhraseFailed>) {
          phrase_failure(e.generation, e.message, true);
        } else if constexpr (std::is_same_v<T, E::SessionReady>) {
          on_session_ready(e.generation, e.dropped_bytes);
        }
      },
      event.kind);
}

void DictationService::on_capture_ready(RuntimeEvent::CaptureReady& ready) {
  // Otherwise the detector goes with the event, and its worker with it.
  if (!current(ready.generation) || !runtime_->is_active() || !capture_) return;
  // A detector that cannot be attached ends the dictation just as a failed microphone does.
  if (auto attached = capture_->attach_detector(std::move(ready.detector)); !attached)
    return on_capture_failed(ready.generation, attached.error());
  detector_attached_ = true;
  if (finish_pending_) finish_early();
}

void DictationService::on_session_ready(Generation g, std::uint64_t dropped_utterances) {
  if (!preparing(g)) return;
  session_ready_ = true;
  // The cue already sounded at Finish and the capture is closed, so only the state is left to
  // settle.
  if (finished_early_) {
    if (runtime_->pending_finals() > 0)
      set_state(kFinishing, kFinishingRecognition);
    else
      set_state(kIdle, kReady);
    return;
  }
  play_cue();
  // Early speech can be lost in two places: utterances the recognizer could not take, and audio
  // the capture could not hold.
  const bool dropped = dropped_utterances > 0 || (capture_ && capture_->dropped_bytes() > 0);
  set_state(kListening, dropped ? kEarlyAudioDropped : kListeningDetail);
  // Utterances found while it prepared run now.
  if (runtime_->pending_finals() > 0) set_state(kRecognizing, kRecognizingDetail);
  levels_->open(g);
}

void DictationService::on_capture_failed(Generation g, const std::string& message) {
  if (!current(g)) return;
  // With the generation retired, a second failure of the same capture is ignored.
  runtime_->begin_generation(false, false);
  stop_capture(false);
  set_state(kError, kMicrophoneUnavailable + message);
}

// Decides the state after a phrase is done: others pending come first, then an open session
// listens on or shows the no-speech notice, and a closed one ends in its stored error or idle. A
// running microphone test keeps its own state.
void DictationService::follow_up_final(Generation g, bool delivered_text) {
  if (runtime_->pending_finals() > 0) {
    set_state(runtime_->is_active() ? kRecognizing : kFinishing, kRecognizingDetail);
  } else if (runtime_->is_active()) {
    if (delivered_text)
      set_state(kListening, kListeningDetail);
    else
      no_speech(g);
  } else if (!runtime_->is_testing()) {
    if (!last_error_.empty())
      set_state(kError, last_error_);
    else
      set_state(kIdle, kReady);
  }
}

void DictationService::tick() {
  if (capture_) capture_->poll();

  if (countdown_) {
    const auto left = countdown_->deadline - now();
    // Rounded up, so 8.3 seconds left shows as 9; a deadline already passed counts as 0.
    const std::int64_t remaining = left <= MonotonicClock::duration::zero()
                                       ? 0
                                       : std::chrono::ceil<std::chrono::seconds>(left).count();
    // Stopping does not clear the countdown; it is dropped here, which also lets the tick slow
    // down again.
    if (!preparing(countdown_->generation)) {
      countdown_.reset();
    } else if (remaining == 0) {
      set_state(kPreparing, kLoadingModel);
    } else if (remaining != countdown_->shown) {
      countdown_->shown = remaining;
      set_state(kCalibrating, countdown_detail(countdown_->full, remaining));
    }
  }

  if (no_speech_timer_ && now() >= no_speech_timer_->deadline) {
    // Copied out, since the reset destroys the timer. If another state has replaced the notice
    // meanwhile, it stays.
    const Generation g = no_speech_timer_->generation;
    no_speech_timer_.reset();
    if (current(g) && runtime_->is_active() && state_ == kNoSpeech)
      set_state(kListening, kListeningDetail);
  }

  if (!runtime_->is_active() && !runtime_->is_testing() && runtime_->pending_finals() == 0 &&
      saturating_since(now(), last_activity_) >= kIdleExit && quit_)
    quit_();
}

// Read after each tick, so a countdown begun between quiet ticks gets the faster pace up to a
// second later.
std::chrono::milliseconds DictationService::tick_interval() const {
  return countdown_ || no_speech_timer_ ? kTickInterval : kQuietTickInterval;
}

void DictationService::settings_changed(const char* key) {
  runtime_->set_live_mode(live_transcription_mode(settings_.get()));
  runtime_->set_text_options(text_options(settings_.get()));
  // Any key refreshes the options above; only a new model ends the running activity.
  if (g_strcmp0(key, "model") != 0) return;
  stop_activity(false);
  // Tagged with the generation the stop just began.
  runtime_->model_changed();
}

}  // namespace vocette
