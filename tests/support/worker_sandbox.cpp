// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_sandbox.h"

#include <fstream>
#include <stdexcept>

#include "wait_until.h"

namespace vocette::test {

// The scratch directory reports a failure through made(); throwing here means that a sandbox that
// exists has its directory.
WorkerSandbox::WorkerSandbox() {
  if (!scratch_.made()) throw std::runtime_error(scratch_.error());
}

std::string WorkerSandbox::write(const std::string& name, const std::string& text) const {
  const auto path = dir() / name;
  // The name may contain directories, as in "models/a.bin".
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path.string();
}

std::string WorkerSandbox::control(const std::string& text, const std::string& name) const {
  // The log line goes in front of the caller's text.
  return write(name, "log " + log_path() + "\n" + text);
}

std::vector<std::string> WorkerSandbox::events() const {
  std::vector<std::string> out;
  // A log that does not exist yet fails to open, getline stops at once and the list is empty.
  std::ifstream in(log_path());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int WorkerSandbox::count_events(const std::string& prefix) const {
  int n = 0;
  // rfind from position 0 can only match at the start of the line.
  for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool WorkerSandbox::wait_for_events(const std::string& prefix, int count,
                                    std::chrono::milliseconds limit) const {
  // Each poll reads the whole log again.
  return wait_until([&] { return count_events(prefix) >= count; }, limit,
                    std::chrono::milliseconds(2));
}

}  // namespace vocette::test
