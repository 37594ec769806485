// SPDX-License-Identifier: GPL-3.0-or-later
// A program this tool started: its exit is noticed on the main context, its standard
// error is kept, and it is never left behind (SIGTERM, then SIGKILL, when the handle goes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "raii.h"

namespace vocette::dictate {

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path) with `env` as its whole environment and standard
  // input from /dev/null. With `pipe_stdout` its standard output is a pipe whose read end
  // stdout_pipe() hands over; otherwise it goes to /dev/null.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::vector<std::string>& argv, const std::vector<std::string>& env,
      bool pipe_stdout = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool exited() const noexcept { return exited_; }
  // "exit status N" or "signal N"; meaningful once exited.
  std::string how_it_ended() const;
  bool exited_with(int status) const;
  // Everything it wrote to standard error so far.
  const std::string& stderr_text() const noexcept { return stderr_; }
  UniqueFd take_stdout_pipe() { return std::move(stdout_); }

  // Runs the main context until the process has ended or `limit` passes.
  bool wait_for_exit(std::chrono::milliseconds limit);
  // SIGTERM, a bounded wait, then SIGKILL; reaped either way.
  void terminate();

 private:
  ChildProcess() = default;
  static void on_exit(GPid pid, gint status, gpointer self);
  static gboolean on_stderr(gint fd, GIOCondition condition, gpointer self);
  void stop_watches();

  pid_t pid_ = -1;
  bool exited_ = false;
  int wait_status_ = 0;
  guint child_watch_ = 0;
  guint stderr_watch_ = 0;
  UniqueFd stderr_pipe_;
  UniqueFd stdout_;
  std::string stderr_;
};

// This process's environment with DBUS_SESSION_BUS_ADDRESS pointing at `address` (none
// when empty) and nothing left that would send a child to another bus.
std::vector<std::string> environment_for_bus(const std::string& address);

}  // namespace vocette::dictate
