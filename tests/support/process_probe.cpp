#include "process_probe.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vocette::test {
namespace {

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
  std::istringstream rest(line.substr(close + 1));
  ProcStat out;
  rest >> out.state >> out.ppid;
  if (!rest) return std::nullopt;
  return out;
}

}  // namespace

int count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory stream itself
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    auto stat = read_proc_stat(e->d_name);
    if (stat && stat->ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = read_proc_stat(std::to_string(pid));
  return stat && stat->state != 'Z';
}

ResourceSnapshot::ResourceSnapshot() : fds_(count_open_fds()), children_(child_pids()) {}

std::string ResourceSnapshot::leaks() const {
  std::ostringstream out;
  const int fds = count_open_fds();
  if (fds > fds_) out << "open descriptors went from " << fds_ << " to " << fds << ". ";
  for (pid_t pid : child_pids()) {
    if (std::find(children_.begin(), children_.end(), pid) == children_.end()) {
      out << "child process " << pid << " left behind. ";
    }
  }
  return out.str();
}

}  // namespace vocette::test
