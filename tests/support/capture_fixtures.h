// Helpers for capture tests: a thread-safe event recorder for a capture's sink and a
// real speech detector running the scriptable test worker. Header-only, so that test
// programs that do not use the resident workers need not link them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "resident.h"
#include "segmentation.h"
#include "transport.h"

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
  return "Failed(" + e.get_if<CaptureEvent::Failed>()->message + ")";
}

inline std::string describe(const std::vector<CaptureEvent>& events) {
  std::string out;
  for (const auto& e : events) out += event_name(e) + " ";
  return out;
}

// A speech detector on the test worker, driven by a control file in `dir` (see
// tests/workers/README.md); the worker logs each request to `log_path()`.
class DetectorFixture {
 public:
  DetectorFixture(std::filesystem::path dir, std::string worker_path)
      : dir_(std::move(dir)), worker_path_(std::move(worker_path)) {}

  std::filesystem::path log_path() const { return dir_ / "vad.log"; }
  std::filesystem::path control_path() const { return dir_ / "vad.conf"; }

  std::expected<SpeechDetector, std::string> start(const std::string& control) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::filesystem::remove(log_path(), ec);
    {
      std::ofstream out(control_path());
      out << "log " << log_path().string() << "\n" << control;
    }
    auto started = start_speech_detector(worker_path_, control_path().string(), CancelFlag());
    if (!started) return std::unexpected(started.error().text());
    return std::move(started->detector);
  }

  // How many detection requests (of any size) the worker has read so far.
  int requests() const {
    std::ifstream in(log_path());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("request ", 0) == 0) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::string worker_path_;
};

// Whether a process of ours still exists (a zombie counts as gone: it has exited).
inline bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  if (!stat.good() && content.empty()) return false;
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

}  // namespace vocette::test
