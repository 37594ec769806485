// SPDX-License-Identifier: GPL-3.0-or-later
// Monotonic instants and saturating durations shared by every module.
#pragma once

#include <chrono>

namespace vocette {

// steady_clock is CLOCK_MONOTONIC on Linux.
using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// later - earlier, or zero when the readings are out of order.
inline MonotonicClock::duration saturating_since(Instant later, Instant earlier) {
  return later < earlier ? MonotonicClock::duration::zero() : later - earlier;
}

inline double to_ms(MonotonicClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace vocette
