// SPDX-License-Identifier: GPL-3.0-or-later
// The real monotonic clock plus whatever a test has skipped ahead, so timers measured
// in minutes run out without waiting for them.
#pragma once

#include <atomic>

#include "clock.h"

namespace vocette::test {

class SteppedClock {
 public:
  Instant now() const { return MonotonicClock::now() + MonotonicClock::duration(offset_.load()); }
  void advance(MonotonicClock::duration by) { offset_ += by.count(); }

 private:
  std::atomic<MonotonicClock::rep> offset_{0};
};

}  // namespace vocette::test
