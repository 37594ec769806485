// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for capture tests: a thread-safe event recorder for a capture's sink and a
// real speech detector running the scriptable test worker. Header-only, so that test
// programs that do not use the resident workers need not link them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/segmentation.h"
#include "process_probe.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"
#include "worker_sandbox.h"

namespace vocette::test {

// Collects what a capture hands to its sink, from any thread.
class EventRecorder {
 public:
  EventSink sink() {
    return [this](CaptureEvent event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    };
  }

  std::vector<CaptureEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  template <typename T>
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* v = e.get_if<T>()) out.push_back(*v);
    }
    return out;
  }

  template <typename T>
  std::size_t count() const {
    return all<T>().size();
  }

  // Waits until `done` holds for the events so far, or the timeout passes.
  bool wait_until(const std::function<bool(const std::vector<CaptureEvent>&)>& done,
                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CaptureEvent> events_;
};

inline std::string event_name(const CaptureEvent& e) {
  if (e.is<CaptureEvent::Level>()) return "Level";
  if (e.is<CaptureEvent::Segment>()) return "Segment";
  if (e.is<CaptureEvent::Partial>()) return "Partial";
  if (e.is<CaptureEvent::NoSpeech>()) return "NoSpeech";
  if (e.is<CaptureEvent::Pause>()) return "Pause";
  if (e.is<CaptureEvent::Resumed>()) return "Resumed";
  return "Failed(" + e.get_if<CaptureEvent::Failed>()->message + ")";
}

inline std::string describe(const std::vector<CaptureEvent>& events) {
  std::string out;
  for (const auto& e : events) out += event_name(e) + " ";
  return out;
}

// A speech detector on the test worker, driven by a control file in a sandbox of its
// own (see tests/workers/README.md); the worker logs each request there.
class DetectorFixture {
 public:
  explicit DetectorFixture(std::string worker_path) : worker_path_(std::move(worker_path)) {}

  // Each start begins a fresh log, so requests() counts that detector's requests.
  std::expected<SpeechDetector, std::string> start(const std::string& control) {
    std::error_code ec;
    std::filesystem::remove(sandbox_.log_path(), ec);
    auto started =
        start_speech_detector(worker_path_, sandbox_.control(control, "vad.conf"), CancelFlag());
    if (!started) return std::unexpected(started.error().text());
    return std::move(started->detector);
  }

  // How many detection requests (of any size) the worker has read so far.
  int requests() const { return sandbox_.count_events("request "); }

 private:
  WorkerSandbox sandbox_;
  std::string worker_path_;
};

}  // namespace vocette::test
