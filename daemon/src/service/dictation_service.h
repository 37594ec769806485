// SPDX-License-Identifier: GPL-3.0-or-later
// The one service object of the daemon, on the main thread: the bus methods, the
// reactions to the recognition runtime's events, the 200 ms tick with its timers, the
// state the shell shows, transcripts with their delivery tickets and the microphone test.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "clock.h"
#include "models.h"
#include "raii.h"
#include "runtime/recognition_runtime.h"
#include "service/bus_interface.h"
#include "service/cue.h"
#include "service/level_gate.h"
#include "service/name_watch.h"

namespace vocette {

inline constexpr std::chrono::milliseconds kTickInterval{200};
// With no countdown or notice on show, only the capture's watchdog and the idle exit need
// the tick: once a second keeps an open microphone from waking the main loop for nothing.
inline constexpr std::chrono::milliseconds kQuietTickInterval{1000};
inline constexpr std::chrono::seconds kIdleExit{300};
inline constexpr std::chrono::milliseconds kNoSpeechDisplay{1800};

struct ServiceDependencies {
  GSettings* settings = nullptr;          // referenced
  GDBusConnection* connection = nullptr;  // referenced; signals go out here
  std::shared_ptr<RecognitionRuntime> runtime;
  std::unique_ptr<CaptureFactory> capture_factory;
  std::unique_ptr<CuePlayer> cue;  // the PipeWire player unless set
  std::function<Instant()> clock;  // the monotonic clock unless set
  std::function<void()> quit;      // ends the main loop
  std::string shell_owner;         // unique name of org.gnome.Shell's owner, or empty
  std::optional<ModelDirectories> model_directories;  // the user's and the system's unless set
};

class DictationService {
 public:
  explicit DictationService(ServiceDependencies deps);
  ~DictationService();
  DictationService(const DictationService&) = delete;
  DictationService& operator=(const DictationService&) = delete;

  // A bus call of the interface, answered before this returns (Quit: before the loop ends).
  void handle_method_call(MethodCall& call);
  void handle_event(RuntimeEvent event);
  void tick();
  // How soon the next tick is needed.
  std::chrono::milliseconds tick_interval() const;
  // The settings object's "changed" signal for `key`.
  void settings_changed(const char* key);
  // org.gnome.Shell appeared with this owner.
  void set_shell_owner(std::string owner) { shell_owner_ = std::move(owner); }
  // Ends whatever runs, without a cue; the state becomes "idle" / "Ready".
  void stop_activity(bool cue);

 private:
  struct Countdown {
    Instant deadline;
    Generation generation = 0;
    bool full = false;
    std::int64_t shown = 0;
  };
  struct NoSpeechTimer {
    Generation generation = 0;
    Instant deadline;
  };

  Instant now() const { return clock_(); }
  bool current(Generation g) { return g == runtime_->generation(); }

  // Status.
  void set_state(const std::string& state, const std::string& detail);
  void play_cue();

  // Methods.
  void start(MethodCall& call);
  void finish();
  void start_test(MethodCall& call);
  void report_delivery(std::uint32_t ticket);

  // Session helpers.
  void stop_capture(bool flush);
  void no_speech(Generation g);
  void phrase_failure(Generation g, const std::string& message, bool settle);
  std::expected<std::unique_ptr<CaptureHandle>, std::string> open_capture(Generation g,
                                                                          bool hold_until_detector);
  // The session still prepares: its states are on show, even after an early Finish.
  bool preparing(Generation g);
  void finish_while_preparing();
  void finish_early();

  // Events.
  void on_capture_ready(RuntimeEvent::CaptureReady& ready);
  // `dropped_utterances`: bytes of utterances that could not wait for the recognizer.
  void on_session_ready(Generation g, std::uint64_t dropped_utterances);
  void on_capture_failed(Generation g, const std::string& message);
  void on_result(RuntimeEvent::Result& result);
  void follow_up_final(Generation g, bool delivered_text);

  GObjectPtr<GSettings> settings_;
  GObjectPtr<GDBusConnection> connection_;
  std::shared_ptr<RecognitionRuntime> runtime_;
  std::unique_ptr<CaptureFactory> capture_factory_;
  std::unique_ptr<CuePlayer> cue_;
  std::function<Instant()> clock_;
  std::function<void()> quit_;
  ModelDirectories model_directories_;

  std::string shell_owner_;
  std::string state_;
  std::string detail_;
  std::string last_error_;
  Instant last_activity_;
  std::optional<Countdown> countdown_;
  std::optional<NoSpeechTimer> no_speech_timer_;
  std::unique_ptr<CaptureHandle> capture_;
  // Of the current dictation: its capture has the detector, the recognizer is ready, a
  // Finish waits for the detector, a Finish came while it prepared and left utterances.
  bool detector_attached_ = false;
  bool session_ready_ = false;
  bool finish_pending_ = false;
  bool finished_early_ = false;
  // Shared with the capture's sink, which may outlive the service by a stopping pipeline.
  std::shared_ptr<LevelGate> levels_;
  // The caller of the last StartTest: the test it began ends when it leaves the bus.
  NameWatch test_caller_;
};

}  // namespace vocette
