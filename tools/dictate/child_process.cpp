// SPDX-License-Identifier: GPL-3.0-or-later
#include "child_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "main_context.h"

namespace vocette::dictate {
namespace {

using namespace std::chrono_literals;

// Runs a child program with GLib and reports its end. spawn() hands the raw ChildProcess pointer
// to two main-context watches: one for the exit, one that collects standard error. Both make
// progress only while the main context is iterated, which wait_for_exit() does itself.
// terminate(), also run by the destructor, drops the watches first and reaps with waitpid(), so it
// works without a running loop. exited_ and wait_status_ are set on either path, and
// how_it_ended() and exited_with() read them.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps `pid` without the main context; false when it is still running at the limit.
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended; `status` then
    // keeps the caller's value. A result of 0 means still running.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_stdout) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  GErrorSlot error;
  GPid pid = 0;
  int out_fd = -1;
  int err_fd = -1;
  // Without DO_NOT_REAP_CHILD GLib would reap the process itself, and neither the child watch nor
  // terminate() could get its status.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_CLOEXEC_PIPES |
                                              (pipe_stdout ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL));
  if (!g_spawn_async_with_pipes_and_fds(nullptr, args.data(), envp.data(), flags, nullptr, nullptr,
                                        -1, -1, -1, nullptr, nullptr, 0, &pid, nullptr,
                                        pipe_stdout ? &out_fd : nullptr, &err_fd, error.out()))
    return std::unexpected(error.message());
  child->pid_ = pid;
  child->stdout_.reset(out_fd);
  child->stderr_pipe_.reset(err_fd);
  // on_stderr() reads until nothing is left; on a blocking pipe its last read would stall the
  // whole main context.
  fcntl(err_fd, F_SETFL, fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  child->child_watch_ = g_child_watch_add(pid, &ChildProcess::on_exit, child.get());
  child->stderr_watch_ = g_unix_fd_add(err_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                                       &ChildProcess::on_stderr, child.get());
  return child;
}

ChildProcess::~ChildProcess() {
  terminate();
}

void ChildProcess::on_exit(GPid, gint status, gpointer self) {
  auto* child = static_cast<ChildProcess*>(self);
  // GLib drops a child watch once it has fired, so the id is cleared to keep stop_watches() from
  // removing a source that is gone.
  child->child_watch_ = 0;
  child->exited_ = true;
  child->wait_status_ = status;
  // What it wrote last is still in the pipe.
  on_stderr(child->stderr_pipe_.get(), G_IO_IN, self);
}

gboolean ChildProcess::on_stderr(gint fd, GIOCondition, gpointer self) {
  auto* child = static_cast<ChildProcess*>(self);
  if (fd < 0) return G_SOURCE_REMOVE;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      child->stderr_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
    break;  // end of file or a real error: nothing more will come
  }
  // on_exit() calls this function directly, and then the return value reaches no source; the watch
  // has to be removed by hand before its descriptor is closed.
  if (child->stderr_watch_) {
    g_source_remove(child->stderr_watch_);
    child->stderr_watch_ = 0;
  }
  child->stderr_pipe_.reset();
  return G_SOURCE_REMOVE;
}

// Decodes the raw wait status: a program that returned 3 gives "exit status 3", one ended by
// SIGTERM gives "signal 15".
std::string ChildProcess::how_it_ended() const {
  if (WIFEXITED(wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
  if (WIFSIGNALED(wait_status_)) return "signal " + std::to_string(WTERMSIG(wait_status_));
  return "wait status " + std::to_string(wait_status_);
}

bool ChildProcess::exited_with(int status) const {
  return exited_ && WIFEXITED(wait_status_) && WEXITSTATUS(wait_status_) == status;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  return iterate_until([this] { return exited_; }, limit);
}

void ChildProcess::stop_watches() {
  if (child_watch_) g_source_remove(child_watch_);
  child_watch_ = 0;
  if (stderr_watch_) g_source_remove(stderr_watch_);
  stderr_watch_ = 0;
}

void ChildProcess::terminate() {
  // Once the process is reaped its pid may belong to another one, and kill() with -1, the initial
  // pid_, would signal every process it may reach.
  if (pid_ <= 0 || exited_) {
    stop_watches();
    return;
  }
  // Reaped here rather than by GLib, which may no longer be iterated.
  stop_watches();
  int status = 0;
  kill(pid_, SIGTERM);
  if (!reap_within(pid_, 5s, &status)) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no limit.
    waitpid(pid_, &status, 0);
  }
  exited_ = true;
  wait_status_ = status;
}

std::vector<std::string> environment_for_bus(const std::string& address) {
  char** env = g_get_environ();
  // The GLib environment functions consume the array they get and return its replacement, hence
  // the reassignment at each step.
  env = address.empty() ? g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS")
                        : g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
  env = g_environ_unsetenv(env, "DBUS_STARTER_BUS_TYPE");
  std::vector<std::string> out;
  for (char** e = env; *e; ++e) out.emplace_back(*e);
  g_strfreev(env);
  return out;
}

}  // namespace vocette::dictate
