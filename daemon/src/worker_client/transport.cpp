// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_client/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "clock.h"
#include "diagnostics/bounded_json.h"

extern char** environ;

namespace vocette {
namespace {

constexpr std::size_t kWriteChunk = 16'384;
constexpr std::size_t kReadChunk = 65'536;
constexpr int kPollTurnMs = 20;
constexpr auto kCancelGrace = std::chrono::milliseconds(500);
constexpr auto kTermGrace = std::chrono::milliseconds(500);
constexpr auto kTermCheck = std::chrono::milliseconds(10);

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  // pidfd_open descriptors are close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool set_nonblocking(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void sleep_for(std::chrono::nanoseconds d) noexcept {
  timespec ts{static_cast<time_t>(d.count() / 1'000'000'000),
              static_cast<long>(d.count() % 1'000'000'000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Every worker child not reaped yet. A child leaves the table in the same locked step
// that reaps it, and a signal by pid goes out only under the lock while the child is
// listed, so no thread signals (or waits for) a pid another thread has reaped and the
// system may have reused. Process-wide, as the children are.
class ChildTable {
 public:
  static ChildTable& instance() {
    static ChildTable table;
    return table;
  }

  void add(pid_t pid, std::string executable) {
    std::lock_guard lock(mutex_);
    children_.emplace(pid, std::move(executable));
  }

  // Non-blocking: true if the child has exited and is now reaped, or was reaped before.
  bool try_reap(pid_t pid) noexcept {
    std::lock_guard lock(mutex_);
    return try_reap_locked(pid);
  }

  bool kill(pid_t pid, int sig) noexcept {
    std::lock_guard lock(mutex_);
    return children_.contains(pid) && ::kill(pid, sig) == 0;
  }

  std::vector<pid_t> started_from(const std::vector<std::string>& executables) {
    std::lock_guard lock(mutex_);
    std::vector<pid_t> out;
    for (const auto& [pid, executable] : children_) {
      for (const auto& e : executables) {
        if (std::filesystem::path(e).lexically_normal() ==
            std::filesystem::path(executable).lexically_normal()) {
          out.push_back(pid);
          break;
        }
      }
    }
    return out;
  }

 private:
  bool try_reap_locked(pid_t pid) noexcept {
    if (!children_.contains(pid)) return true;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == 0) return false;
      if (r < 0 && errno == EINTR) continue;
      children_.erase(pid);  // reaped, or ECHILD: nothing left to wait for
      return true;
    }
  }

  std::mutex mutex_;
  std::map<pid_t, std::string> children_;
};

bool try_reap(pid_t pid) noexcept {
  return ChildTable::instance().try_reap(pid);
}

// Waits until the child is reaped, by this thread or another.
void reap(pid_t pid) noexcept {
  while (!try_reap(pid)) sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

std::string WorkerError::text() const {
  switch (kind) {
    case Kind::Cancelled:
      return "Speech recognition cancelled";
    case Kind::TimedOut:
      return "Speech recognition timed out";
    case Kind::Unavailable:
      return "The recognition worker could not be started";
    case Kind::Failed:
      return message;
  }
  return message;
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      buffer_(std::move(other.buffer_)),
      time_limit_(other.time_limit_) {
  other.buffer_.clear();
}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    terminate(*this);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    time_limit_ = other.time_limit_;
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  terminate(*this);
}

std::expected<WorkerProcess, WorkerError> spawn_worker(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       WorkerDuration time_limit) {
  // Only absolute paths: a relative one would be resolved against whatever the
  // working directory happens to be.
  if (executable.empty() || executable.front() != '/')
    return std::unexpected(WorkerError::unavailable());

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(WorkerError::unavailable());
  UniqueFd child_in(in_pipe[0]);
  UniqueFd our_in(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(WorkerError::unavailable());
  UniqueFd our_out(out_pipe[0]);
  UniqueFd child_out(out_pipe[1]);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return std::unexpected(WorkerError::unavailable());
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(WorkerError::unavailable());
  }
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the daemon opened without close-on-exec stay out of the worker.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The worker must see SIGTERM and SIGUSR1 whatever the spawning thread blocks or
  // ignores (SIGPIPE is ignored process-wide here).
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(WorkerError::unavailable());

  ChildTable::instance().add(pid, executable);
  WorkerProcess worker;
  worker.pid_ = pid;
  worker.reaped_ = false;
  worker.pidfd_.reset(open_pidfd(pid));
  worker.stdin_ = std::move(our_in);
  worker.stdout_ = std::move(our_out);
  worker.time_limit_ = time_limit;
  child_in.reset();
  child_out.reset();

  // A larger pipe lets a long utterance go out in fewer turns; the default size
  // still works when the system refuses.
  ::fcntl(worker.stdin_.get(), F_SETPIPE_SZ, 1 << 20);
  if (!set_nonblocking(worker.stdin_.get()) || !set_nonblocking(worker.stdout_.get())) {
    terminate(worker);
    return std::unexpected(WorkerError::unavailable());
  }
  return worker;
}

bool signal_worker(WorkerProcess& worker, int sig) noexcept {
  if (worker.reaped_ || worker.pid_ <= 0) return false;
#ifdef SYS_pidfd_send_signal
  if (worker.pidfd_) {
    if (::syscall(SYS_pidfd_send_signal, worker.pidfd_.get(), sig, nullptr, 0) == 0) return true;
    if (errno != ENOSYS) return false;
  }
#endif
  // By pid only while the child table still lists it: another thread may have reaped it.
  return ChildTable::instance().kill(worker.pid_, sig);
}

bool is_running(WorkerProcess& worker) noexcept {
  if (worker.reaped_) return false;
  if (try_reap(worker.pid_)) {
    worker.reaped_ = true;
    return false;
  }
  return true;
}

void terminate(WorkerProcess& worker) noexcept {
  if (!worker.reaped_ && worker.pid_ > 0) {
    if (try_reap(worker.pid_)) {
      worker.reaped_ = true;
    } else {
      signal_worker(worker, SIGTERM);
      const Instant give_up = MonotonicClock::now() + kTermGrace;
      bool exited = false;
      for (;;) {
        const Instant now = MonotonicClock::now();
        if (now >= give_up) break;
        auto step = std::min<MonotonicClock::duration>(kTermCheck, give_up - now);
        if (worker.pidfd_) {
          // Readable as soon as the child exits, so a prompt exit costs no full step.
          pollfd p{worker.pidfd_.get(), POLLIN, 0};
          int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
          if (::poll(&p, 1, ms) < 0 && errno != EINTR) sleep_for(step);
        } else {
          sleep_for(step);
        }
        if (try_reap(worker.pid_)) {
          exited = true;
          break;
        }
      }
      if (exited) {
        worker.reaped_ = true;
      } else {
        signal_worker(worker, SIGKILL);
      }
    }
  }
  worker.stdin_.reset();
  if (!worker.reaped_ && worker.pid_ > 0) {
    reap(worker.pid_);
    worker.reaped_ = true;
  }
  worker.stdout_.reset();
  worker.pidfd_.reset();
  worker.buffer_.clear();
}

std::vector<std::uint8_t> frame_request(std::span<const std::uint8_t> payload) {
  const RequestHeader header = encode_request_header(static_cast<std::uint32_t>(payload.size()));
  std::vector<std::uint8_t> frame(header.size() + payload.size());
  std::memcpy(frame.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(frame.data() + header.size(), payload.data(), payload.size());
  return frame;
}

std::expected<nlohmann::json, WorkerError> parse_response_line(std::string_view line) {
  auto parsed = parse_bounded_json(line);
  if (!parsed || !parsed->is_object())
    return std::unexpected(WorkerError::failed(kWorkerInvalidResponse));
  if (auto m = parsed->find("metrics"); m != parsed->end() && !m->is_object())
    return std::unexpected(WorkerError::failed(kWorkerInvalidResponse));
  return std::move(*parsed);
}

void CancelFlag::set() const noexcept {
  std::lock_guard lock(state_->mutex);
  state_->set.store(true, std::memory_order_release);
  for (const int fd : state_->watchers) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
  }
}

CancelFlag::Watch::Watch(const CancelFlag& flag) : state_(flag.state_) {
  std::lock_guard lock(state_->mutex);
  fd_.reset(::eventfd(state_->set.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd_) state_->watchers.push_back(fd_.get());
}

CancelFlag::Watch::~Watch() {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->watchers, fd_.get());
}

std::expected<nlohmann::json, WorkerError> exchange(WorkerProcess& worker,
                                                    std::span<const std::uint8_t> request,
                                                    const CancelFlag& cancel) {
  auto& buf = worker.buffer_;
  const Instant deadline = MonotonicClock::now() + worker.time_limit_;
  std::size_t written = 0;
  bool cancel_sent = false;
  bool first_write_tried = false;
  Instant ack_deadline{};
  std::optional<CancelFlag::Watch> watch;  // made when the exchange first has to wait

  // Once asked to stop, a worker that dies of the signal, closes its pipe or answers
  // nonsense has still only been cancelled: reporting it as a failure would blame the
  // worker (and its back end) for the user's Stop.
  auto fail = [&worker, &cancel_sent](WorkerError e) -> std::expected<nlohmann::json, WorkerError> {
    terminate(worker);
    return std::unexpected(cancel_sent ? WorkerError::cancelled() : std::move(e));
  };

  for (;;) {
    const Instant now = MonotonicClock::now();

    if (cancel.is_set()) {
      if (request.empty() || written < request.size()) return fail(WorkerError::cancelled());
      if (!cancel_sent) {
        cancel_sent = true;
        if (is_running(worker)) signal_worker(worker, SIGUSR1);
        ack_deadline = now + kCancelGrace;
      }
      if (now >= ack_deadline) return fail(WorkerError::cancelled());
    }

    if (now >= deadline) return fail(WorkerError::timed_out());

    if (buf.size() > 0) {
      const char* base = buf.data.data();
      const void* lf = std::memchr(base + buf.scanned, '\n', buf.end - buf.scanned);
      if (lf != nullptr) {
        const auto line_end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        std::string_view line(base + buf.begin, line_end - buf.begin);
        auto parsed = parse_response_line(line);
        buf.begin = line_end + 1;
        buf.scanned = buf.begin;
        if (buf.begin == buf.end) buf.clear();
        if (!parsed) return fail(parsed.error());
        // A worker reads its whole request before it answers. One that answered half way
        // would read the rest as the start of the next request: it cannot be kept.
        if (written > 0 && written < request.size())
          return fail(WorkerError::failed(kWorkerInvalidResponse));
        if (cancel_sent) {
          auto s = parsed->find("status");
          const bool acknowledged = s != parsed->end() && s->is_string() && *s == "cancelled";
          if (!acknowledged) terminate(worker);
          return std::unexpected(WorkerError::cancelled());
        }
        return std::move(*parsed);
      }
      buf.scanned = buf.end;
    }

    if (worker.reaped_ || !worker.stdout_) return fail(WorkerError::failed(kWorkerExited));

    const bool want_write = written < request.size();
    // Until the cancel has been passed on, its setting wakes the wait at once.
    pollfd fds[3] = {{worker.stdout_.get(), POLLIN, 0},
                     {want_write ? worker.stdin_.get() : -1, POLLOUT, 0},
                     {-1, POLLIN, 0}};
    if (want_write && written == 0 && !first_write_tried) {
      // An idle worker's pipe has room: write at once and save a poll on the hot path.
      first_write_tried = true;
      fds[1].revents = POLLOUT;
    } else {
      if (!cancel_sent) {
        if (!watch) watch.emplace(cancel);
        fds[2].fd = watch->fd();
      }
      int n = ::poll(fds, 3, kPollTurnMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(WorkerError::failed(kWorkerPipeFailed));
      }
      if (n == 0) continue;
    }

    if (want_write && fds[1].revents != 0) {
      const std::size_t len = std::min(kWriteChunk, request.size() - written);
      ssize_t w = ::write(worker.stdin_.get(), request.data() + written, len);
      if (w < 0) {
        if (errno != EAGAIN && errno != EINTR) return fail(WorkerError::failed(kWorkerExited));
      } else if (w == 0) {
        return fail(WorkerError::failed(kWorkerExited));
      } else {
        written += static_cast<std::size_t>(w);
      }
    }

    if (fds[0].revents != 0) {
      if (buf.begin > 0 && buf.data.size() - buf.end < kReadChunk) {
        // Move the unconsumed tail to the front instead of growing.
        const std::size_t live = buf.size();
        std::memmove(buf.data.data(), buf.data.data() + buf.begin, live);
        buf.scanned -= buf.begin;
        buf.begin = 0;
        buf.end = live;
      }
      if (buf.data.size() - buf.end < kReadChunk) buf.data.resize(buf.end + kReadChunk);
      ssize_t r = ::read(worker.stdout_.get(), buf.data.data() + buf.end, kReadChunk);
      if (r < 0) {
        if (errno != EAGAIN && errno != EINTR) return fail(WorkerError::failed(kWorkerExited));
      } else if (r == 0) {
        return fail(WorkerError::failed(kWorkerExited));
      } else {
        buf.end += static_cast<std::size_t>(r);
        if (buf.size() > kMaxWorkerBuffer)
          return fail(WorkerError::failed(kWorkerResponseTooLarge));
      }
    }
  }
}

void terminate_workers(const std::vector<std::string>& executables) noexcept {
  std::vector<pid_t> pids;
  try {
    pids = ChildTable::instance().started_from(executables);
  } catch (...) {
    return;  // out of memory: nothing can be done here
  }
  auto& table = ChildTable::instance();
  auto reap_all = [&](std::chrono::milliseconds limit) {
    const Instant deadline = MonotonicClock::now() + limit;
    for (;;) {
      bool all = true;
      for (pid_t pid : pids) all = table.try_reap(pid) && all;
      if (all) return true;
      if (MonotonicClock::now() >= deadline) return false;
      sleep_for(kTermCheck);
    }
  };
  for (pid_t pid : pids) table.kill(pid, SIGTERM);
  if (reap_all(kTermGrace)) return;
  for (pid_t pid : pids) table.kill(pid, SIGKILL);
  reap_all(kTermGrace);
}

void ignore_sigpipe() noexcept {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace vocette
