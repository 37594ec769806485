// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/work_queue.h"

#include <cstdio>
#include <cstdlib>

namespace vocette {

// Reports the poisoned lock on stderr and aborts, so no caller ever resumes.
void work_queue_poisoned() {
  std::fputs("work queue poisoned\n", stderr);
  std::abort();
}

}  // namespace vocette
