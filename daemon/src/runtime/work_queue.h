// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded hand-off of recognition work from producers (streaming thread, main
// thread) to the one recognition thread: up to `capacity` ordered jobs plus one
// latest-only preview, refused rather than grown, and closable. The queue never
// looks inside a job.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vocette {

// Ends the process with "work queue poisoned".
[[noreturn]] void work_queue_poisoned();

template <class JobRecord>
class WorkQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 8;

  struct Job {  // ordered
    JobRecord job;
  };
  struct Preview {  // latest-only; worthless once anything newer exists
    JobRecord job;
  };
  struct Close {};
  using WorkItem = std::variant<Job, Preview, Close>;

  struct Rejected {
    WorkItem item;  // handed back unchanged
  };

  struct Closed {};
  struct TimedOut {};
  using PopResult = std::variant<Job, Preview, Closed, TimedOut>;

  explicit WorkQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Never blocks beyond the lock. Wakes one waiter on acceptance only.
  [[nodiscard]] std::expected<void, Rejected> push(WorkItem item) {
    bool accepted = false;
    locked([&](std::unique_lock<std::mutex>&) {
      if (auto* job = std::get_if<Job>(&item)) {
        if (jobs_.size() >= capacity_) return;
        preview_.reset();
        jobs_.push_back(std::move(*job));
      } else if (auto* preview = std::get_if<Preview>(&item)) {
        if (!jobs_.empty()) return;
        preview_.emplace(std::move(*preview));
      } else {
        closed_ = true;
      }
      accepted = true;
      ready_.notify_one();
    });
    if (!accepted) return std::unexpected(Rejected{std::move(item)});
    return {};
  }

  // Waits up to `timeout` for work. Once closed, always answers Closed and
  // leaves whatever is queued in place.
  PopResult pop(std::chrono::nanoseconds timeout) {
    return locked([&](std::unique_lock<std::mutex>& lock) -> PopResult {
      const auto start = std::chrono::steady_clock::now();
      while (!closed_ && jobs_.empty() && !preview_) {
        const auto now = std::chrono::steady_clock::now();
        const auto waited =
            now < start ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(now - start);
        // Compared before subtracting: a very negative timeout minus the
        // time waited overflows (into an endless wait, in practice).
        if (waited >= timeout) break;
        const auto remaining = timeout - waited;
        // Bounded so that now + remaining cannot overflow; the loop recomputes.
        ready_.wait_for(lock,
                        std::min<std::chrono::nanoseconds>(remaining, std::chrono::hours(24)));
        if (poisoned_) work_queue_poisoned();
      }
      if (closed_) return Closed{};
      if (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
      }
      if (preview_) {
        Preview preview = std::move(*preview_);
        preview_.reset();
        return preview;
      }
      return TimedOut{};
    });
  }

  // Takes the oldest queued job that `matches` holds for out of the queue, if any.
  template <class Pred>
  std::optional<JobRecord> take_first_job_if(Pred&& matches) {
    return locked([&](std::unique_lock<std::mutex>&) -> std::optional<JobRecord> {
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!matches(it->job)) continue;
        JobRecord taken = std::move(it->job);
        jobs_.erase(it);
        return taken;
      }
      return std::nullopt;
    });
  }

  // Whether an ordered job waits.
  bool has_jobs() {
    return locked([&](std::unique_lock<std::mutex>&) { return !jobs_.empty(); });
  }

  // Drops the preview and, unless `keep_jobs`, every queued job. Wakes nobody.
  void clear(bool keep_jobs) {
    locked([&](std::unique_lock<std::mutex>&) {
      preview_.reset();
      if (!keep_jobs) jobs_.clear();
    });
  }

 private:
  // Runs `body` under the lock. A failure escaping while the lock is held
  // leaves the fields in an unknown state, so the lock is marked poisoned
  // (and waiters woken to see it) before the failure propagates; every later
  // use ends the process.
  template <class Body>
  auto locked(Body&& body) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) work_queue_poisoned();
    try {
      return body(lock);
    } catch (...) {
      poisoned_ = true;
      ready_.notify_all();
      throw;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::optional<Preview> preview_;
  bool closed_ = false;
  bool poisoned_ = false;
  std::size_t capacity_;
};

}  // namespace vocette
