// SPDX-License-Identifier: GPL-3.0-or-later
// Runs one engine call at a time on a thread of its own, so that the pipe loop can answer
// a cancellation at once while the engine stops at its next checkpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vocette::reference {

template <typename Result>
class BackgroundJob {
 public:
  BackgroundJob() = default;
  ~BackgroundJob() {
    if (abort_) abort_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Runs `job` once the previous one (perhaps abandoned and still stopping) is over, and
  // waits for its result while polling `cancelled`. On cancellation the job's abort flag
  // is raised and nullopt is returned at once; the job ends on its own thread.
  std::optional<Result> run(std::function<Result(const std::atomic<bool>& abort)> job,
                            const std::function<bool()>& cancelled) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    std::promise<Result> promise;
    auto future = promise.get_future();
    thread_ = std::thread([previous = std::move(thread_), abort, job = std::move(job),
                           promise = std::move(promise)]() mutable {
      if (previous.joinable()) previous.join();
      try {
        promise.set_value(job(*abort));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    abort_ = abort;
    for (;;) {
      if (future.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
        return future.get();
      }
      if (cancelled()) {
        abort->store(true);
        return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> abort_;
  std::thread thread_;
};

}  // namespace vocette::reference
