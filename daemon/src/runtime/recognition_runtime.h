// SPDX-License-Identifier: GPL-3.0-or-later
// The bridge between the service (main thread), the capture (streaming thread) and the
// recognition workers: one recognition thread that prepares sessions and recognises
// utterances, the shared session state through which the other threads start, finish
// and cancel its work, the event channel back to the service and the measurement log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "audio/segmentation.h"
#include "clock.h"
#include "diagnostics/diagnostics.h"
#include "models.h"
#include "runtime/event_channel.h"
#include "runtime/runtime_event.h"
#include "runtime/shared_state.h"
#include "tuning/fingerprint.h"
#include "worker_client/recognizer_slot.h"

namespace vocette {

inline constexpr std::chrono::seconds kRuntimePopWait{5};
// How long shutdown waits for the recognition thread. Cancelled work ends within the
// transport's 20 ms poll, and releasing the recognizer and a superseded detector takes at
// most 500 ms each before SIGKILL: only a thread held in a system call (a hung file
// system) is still busy after this, and it is left behind.
inline constexpr std::chrono::seconds kShutdownJoinLimit{3};
inline constexpr const char* kRecognitionThreadName = "recognition";
// How long a speculative result is held at most for its segment to end: several
// countdowns; only a lost capture event makes it run out.
inline constexpr std::chrono::seconds kSpeculationHoldLimit{5};
// A partial recognition slower than this turns live transcription off in mode "auto".
inline constexpr std::chrono::milliseconds kAutoLiveLimit{400};

// Seams for tests; the daemon leaves every field unset.
struct RuntimeOptions {
  std::function<Instant()> clock;  // the monotonic clock unless set
  std::chrono::nanoseconds pop_wait = kRuntimePopWait;
  MonotonicClock::duration idle_limit = kRecognizerIdleLimit;
  std::filesystem::path cache_path;  // default_cache_path() unless set
  std::optional<ModelDirectories> model_directories;
  std::optional<FingerprintSources> fingerprint_sources;
  std::function<unsigned()> processors;  // the affinity mask unless set
  std::span<const char* const> opencc_libraries = kOpenCCLibraryNames;
};

class RecognitionRuntime {
 public:
  struct Created {
    std::shared_ptr<RecognitionRuntime> runtime;
    EventReceiver events;
  };

  // Starts the recognition thread; fails only when it cannot be started.
  static std::expected<Created, std::string> create(RuntimeConfig config,
                                                    RuntimeOptions options = {});

  RecognitionRuntime(const RecognitionRuntime&) = delete;
  RecognitionRuntime& operator=(const RecognitionRuntime&) = delete;
  // Shuts down if that has not happened yet.
  ~RecognitionRuntime();

  // Control operations (main thread).

  // Cancels the running job, empties the queue and starts a new generation.
  Generation begin_generation(bool active, bool testing);
  bool accepts_partial(Generation generation, std::uint64_t sequence);
  void set_live_mode(std::string mode);
  // How the recognition thread prepares the texts it recognises from now on.
  void set_text_options(TextOptions options);
  // One final of a current generation has been handled; false when stale.
  bool settle_final(Generation generation);
  // No further segments; queued finals are still recognised.
  void end_session();
  Generation generation();
  bool is_active();
  bool is_testing();
  std::uint32_t pending_finals();
  // Queues the preparation of the session when `generation` is current and active.
  void start_session(Generation generation, SessionSettings settings);
  // Queues the release of the warm recognizer, tagged with the current generation.
  void model_changed();
  // Ends the generation, closes the queue and joins the thread; no worker outlives it.
  // A thread not done within kShutdownJoinLimit is detached and its workers terminated
  // from here; false then.
  bool shutdown();

  // Capture side (streaming thread, through the capture's event sink). Levels do not
  // come here: the sink hands them to the service's level gate.
  void deliver_capture_event(Generation generation, CaptureEvent event);

  MeasurementLog& measurement_log() noexcept { return core_->log; }

  // The runtime's internals, shared with its thread.
  struct Core {
    RuntimeConfig config;
    RuntimeOptions options;
    EventSender events;
    MeasurementLog log;
    SharedState state;
    RuntimeQueue queue;

    Instant now() const { return options.clock(); }
  };

 private:
  explicit RecognitionRuntime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void hold_early(RuntimeState& s, std::uint64_t bytes);
  bool drop_oldest_early(RuntimeState& s);

  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::future<void> thread_done_;
  std::once_flag shutdown_once_;
  bool joined_ = true;
};

// The recognition thread's body; returns when the queue is closed.
void run_recognition_thread(std::shared_ptr<RecognitionRuntime::Core> core);

}  // namespace vocette
