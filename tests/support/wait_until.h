// SPDX-License-Identifier: GPL-3.0-or-later
// Polling for a condition that another process or thread makes true, so that tests and
// harnesses act at a known point instead of after a guessed delay.
#pragma once

#include <chrono>
#include <thread>

namespace vocette::test {

// Checks `done` every `step` until it holds (true) or `limit` has passed (false); the
// last check comes at or after the limit.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vocette::test
