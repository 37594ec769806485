// SPDX-License-Identifier: GPL-3.0-or-later
#include "peak_rss.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vocette::reference {

// Scans the process status for the peak resident size and converts it from KiB to MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A value of 2048 kB gives 2.0; strtod skips the blanks before the number and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

}  // namespace vocette::reference
