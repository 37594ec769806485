// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program to completion as a real child process and captures its
// standard output, standard error and exit status byte for byte.
#pragma once

#include <string>
#include <vector>

namespace vocette::test {

struct CapturedRun {
  bool started = false;  // false: `error` says why the program could not run
  std::string error;
  std::string out;
  std::string err;
  bool exited = false;  // ended by exit() rather than a signal
  int exit_status = -1;
  int term_signal = 0;
};

// argv[0] is an absolute path; `env` is the child's whole environment.
// Standard input is /dev/null. With `stdout_path` the child's standard output
// goes to that file (e.g. /dev/full) instead of being captured.
CapturedRun run_captured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const char* stdout_path = nullptr);

}  // namespace vocette::test
