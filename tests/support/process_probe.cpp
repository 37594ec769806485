// SPDX-License-Identifier: GPL-3.0-or-later
#include "process_probe.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vocette::test {
namespace {

// Answers questions about processes from /proc, or with signal 0 for mere existence, reading
// afresh on each call, so a figure holds only for that moment. One helper parses a stat line for
// the child listing and the liveness check; another counts the entries of a descriptor directory.
// ResourceSnapshot keeps a descriptor count and a child list, and leaks() takes both again and
// reports what was added.
struct ProcStat {
  char state = '?';
  long ppid = 0;
};

// The state and parent of a process from /proc/<pid>/stat, or nothing once it is gone.
std::optional<ProcStat> read_proc_stat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Fields after the command name, which may hold blanks and parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // With "7 (a) b) S 1 ..." the last parenthesis leaves " S 1 ...", so state is S and ppid is 1.
  std::istringstream rest(line.substr(close + 1));
  ProcStat out;
  rest >> out.state >> out.ppid;
  if (!rest) return std::nullopt;
  return out;
}

// Entries of a /proc directory of descriptors, or -1 when it cannot be listed.
int count_fd_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

int count_open_fds() {
  const int n = count_fd_entries("/proc/self/fd");
  return n < 0 ? -1 : n - 1;  // the directory stream itself
}

int count_open_fds(pid_t pid) {
  return count_fd_entries("/proc/" + std::to_string(pid) + "/fd");
}

std::vector<pid_t> child_pids() {
  return child_pids(::getpid());
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric names are processes; "self" or "meminfo" stop the parse early.
    if (end == e->d_name || *end != '\0') continue;
    auto stat = read_proc_stat(e->d_name);
    // A process may end between the listing and this read; it is then left out.
    if (stat && stat->ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool process_exists(pid_t pid) {
  // Signal 0 delivers nothing; EPERM means the process is there but may not be signalled.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = read_proc_stat(std::to_string(pid));
  return stat && stat->state != 'Z';
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string proc_status(pid_t pid) {
  return read_text(std::filesystem::path("/proc") / std::to_string(pid) / "status");
}

long long status_value(const std::string& status, std::string_view key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // The colon makes the key match whole: "Vm" does not match "VmRSS:". atoll then skips blanks
    // and stops at the unit.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

ResourceSnapshot::ResourceSnapshot() : fds_(count_open_fds()), children_(child_pids()) {}

std::string ResourceSnapshot::leaks() const {
  std::ostringstream out;
  const int fds = count_open_fds();
  if (fds > fds_) out << "open descriptors went from " << fds_ << " to " << fds << ". ";
  for (pid_t pid : child_pids()) {
    // Compared by pid, not by count, so a new child shows even if an older one has ended.
    if (std::find(children_.begin(), children_.end(), pid) == children_.end()) {
      out << "child process " << pid << " left behind. ";
    }
  }
  return out.str();
}

long cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // State is field 3 of the line, so skipping 11 leaves fields 14 and 15, user and system time.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return fields ? user + system : -1;
}

}  // namespace vocette::test
