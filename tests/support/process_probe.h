// Counts what a test process holds (open descriptors, child processes) so tests can
// check that nothing leaked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vocette::test {

// Entries of /proc/self/fd, not counting the descriptor used to list them.
int count_open_fds();
// Process ids whose parent is this process, zombies included.
std::vector<pid_t> child_pids();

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

}  // namespace vocette::test
