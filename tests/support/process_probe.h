// SPDX-License-Identifier: GPL-3.0-or-later
// Counts what a process holds (open descriptors, child processes) so tests can check
// that nothing leaked, and reads another process's figures from /proc for benches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vocette::test {

// Entries of /proc/self/fd, not counting the descriptor used to list them.
int count_open_fds();
// Process ids whose parent is this process, zombies included.
std::vector<pid_t> child_pids();
// Process ids whose parent is `parent`, zombies included.
std::vector<pid_t> child_pids(pid_t parent);

// Records descriptors and children at construction; `leaks()` describes any increase.
class ResourceSnapshot {
 public:
  ResourceSnapshot();
  // Empty when the process holds no more descriptors and children than at
  // construction.
  std::string leaks() const;

 private:
  int fds_;
  std::vector<pid_t> children_;
};

// True while `pid` exists (zombie or not).
bool process_exists(pid_t pid);
// True while `pid` runs: a zombie counts as gone, since it has exited.
bool process_alive(pid_t pid);

// A file's whole text; empty when it cannot be read, as a /proc file of a process that
// has gone.
std::string read_text(const std::filesystem::path& path);
// The text of /proc/<pid>/status.
std::string proc_status(pid_t pid);
// The number of a "Key:   value ..." line of a /proc status text (kB for memory), or -1
// without that key.
long long status_value(const std::string& status, std::string_view key);
// Entries of /proc/<pid>/fd: the descriptors another process holds open, or -1 when they
// cannot be listed.
int count_open_fds(pid_t pid);
// CPU time `pid` has used (user and system), in clock ticks; -1 once it is gone.
long cpu_ticks(pid_t pid);

}  // namespace vocette::test
