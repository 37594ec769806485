// SPDX-License-Identifier: GPL-3.0-or-later
// A scratch directory for tests that run the scriptable test worker: control files
// ("model" files) and the worker's event log live here.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vocette::test {

class WorkerSandbox {
 public:
  WorkerSandbox();

  const std::filesystem::path& dir() const noexcept { return scratch_.path(); }
  // Writes `text` to dir/name and returns the full path.
  std::string write(const std::string& name, const std::string& text) const;
  // A control file that logs the worker's events to log_path(), then `text`.
  std::string control(const std::string& text, const std::string& name = "model.bin") const;
  std::string log_path() const { return (dir() / "worker.log").string(); }
  // The logged events, one per line (empty if nothing was logged).
  std::vector<std::string> events() const;
  // How many logged events start with `prefix`.
  int count_events(const std::string& prefix) const;
  // Waits until at least `count` logged events start with `prefix`; false if that
  // does not happen within `limit`. Lets a test act at a known point of the worker's
  // script instead of after a guessed delay.
  bool wait_for_events(const std::string& prefix, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  ScratchDir scratch_{"vocette-worker"};
};

}  // namespace vocette::test
