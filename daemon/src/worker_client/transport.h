// SPDX-License-Identifier: GPL-3.0-or-later
// The pipe transport every worker process shares: start and ownership of the child,
// length-prefixed requests on its stdin, one JSON line per answer on its stdout,
// time limit, cancellation, size limit, and stopping it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raii.h"
#include "worker_wire.h"

namespace vocette {

// Time limits are whole seconds plus nanoseconds; nanoseconds hold both.
using WorkerDuration = std::chrono::nanoseconds;

// The error of every worker operation.
struct WorkerError {
  enum class Kind { Cancelled, TimedOut, Unavailable, Failed };

  Kind kind = Kind::Failed;
  std::string message;  // only for Failed

  static WorkerError cancelled() { return {Kind::Cancelled, {}}; }
  static WorkerError timed_out() { return {Kind::TimedOut, {}}; }
  static WorkerError unavailable() { return {Kind::Unavailable, {}}; }
  static WorkerError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  // The sentence shown to the user.
  std::string text() const;

  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

// Failure texts of the transport.
inline constexpr const char* kWorkerInvalidResponse = "Invalid recognition worker response";
inline constexpr const char* kWorkerExited = "Recognition worker exited";
inline constexpr const char* kWorkerPipeFailed = "Recognition worker pipe failed";
inline constexpr const char* kWorkerResponseTooLarge = "Recognition worker response is too large";

// Most bytes a worker may leave unconsumed before its answer counts as too large.
inline constexpr std::size_t kMaxWorkerBuffer = 1'048'576;

// Cancellation shared between threads: copies share one flag; any thread may set it.
class CancelFlag {
  struct State;

 public:
  CancelFlag() : state_(std::make_shared<State>()) {}
  void set() const noexcept;
  bool is_set() const noexcept { return state_->set.load(std::memory_order_acquire); }

  // While it lives, a descriptor that becomes readable once the flag is set, so a wait
  // can wake at once; -1 if none could be made (the waiter then looks at the flag).
  class Watch {
   public:
    explicit Watch(const CancelFlag& flag);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    int fd() const noexcept { return fd_.get(); }

   private:
    std::shared_ptr<State> state_;
    UniqueFd fd_;
  };

 private:
  struct State {
    std::atomic<bool> set{false};
    std::mutex mutex;  // guards the watchers
    std::vector<int> watchers;
  };
  std::shared_ptr<State> state_;
};

// One running worker, owned by one holder. Destruction terminates and reaps the child
// and closes every pipe end. Move-only; a moved-from handle owns nothing.
class WorkerProcess {
 public:
  WorkerProcess(WorkerProcess&& other) noexcept;
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  pid_t pid() const noexcept { return pid_; }
  // True once the child has been waited for (or the handle owns no child).
  bool reaped() const noexcept { return reaped_; }

  WorkerDuration time_limit() const noexcept { return time_limit_; }
  void set_time_limit(WorkerDuration limit) noexcept { time_limit_ = limit; }

 private:
  WorkerProcess() = default;

  // Bytes read from the child and not consumed yet: data_[begin_, end_).
  struct ReadBuffer {
    std::vector<char> data;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t scanned = 0;  // [begin, scanned) holds no LF
    std::size_t size() const noexcept { return end - begin; }
    void clear() noexcept { begin = end = scanned = 0; }
  };

  pid_t pid_ = -1;
  bool reaped_ = true;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  ReadBuffer buffer_;
  WorkerDuration time_limit_{};

  friend std::expected<WorkerProcess, WorkerError> spawn_worker(
      const std::string& executable, const std::vector<std::string>& arguments,
      WorkerDuration time_limit);
  friend std::expected<nlohmann::json, WorkerError> exchange(WorkerProcess& worker,
                                                             std::span<const std::uint8_t> request,
                                                             const CancelFlag& cancel);
  friend void terminate(WorkerProcess& worker) noexcept;
  friend bool is_running(WorkerProcess& worker) noexcept;
  friend bool signal_worker(WorkerProcess& worker, int signal) noexcept;
};

// Starts `executable` (an absolute path; no shell, no PATH search) with `arguments`
// (argv[1..]), stdin and stdout piped, stderr to /dev/null. Unavailable on failure.
std::expected<WorkerProcess, WorkerError> spawn_worker(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       WorkerDuration time_limit);

// Writes `request` (a whole request frame, or nothing to collect the first line) and
// returns the JSON object of the next answer line. The worker is terminated on every
// error except a cancellation it acknowledged with "status" "cancelled".
std::expected<nlohmann::json, WorkerError> exchange(WorkerProcess& worker,
                                                    std::span<const std::uint8_t> request,
                                                    const CancelFlag& cancel);

// The JSON object of one answer line (its bytes before the LF): anything that is not
// an object, or whose "metrics" is not an object, is "Invalid recognition worker response".
std::expected<nlohmann::json, WorkerError> parse_response_line(std::string_view line);

// SIGTERM, SIGKILL after 500 ms if still alive, then reap and close the pipes.
void terminate(WorkerProcess& worker) noexcept;

// Non-blocking: true while the child has not exited.
bool is_running(WorkerProcess& worker) noexcept;

// Sends a signal to a child that has not been reaped; false if it could not be sent.
// Never reaches another process: through the child's pidfd, or by pid only while no
// thread has reaped the child.
bool signal_worker(WorkerProcess& worker, int signal) noexcept;

// The workers started from one of `executables` whose handles are out of reach (held by
// a thread that will not come back): SIGTERM, SIGKILL after 500 ms, each reaped once it
// has ended. Their handles later find them reaped and signal nothing.
void terminate_workers(const std::vector<std::string>& executables) noexcept;

// The request frame for a payload: its length as four little-endian bytes, then it.
std::vector<std::uint8_t> frame_request(std::span<const std::uint8_t> payload);

// A worker that exits must not take the daemon with it: called once by main, and by
// any program that talks to workers.
void ignore_sigpipe() noexcept;

}  // namespace vocette
