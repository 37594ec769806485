// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon's sandbox as GoogleTest fixtures make it: skipped where this machine cannot
// run it, a failed expectation where making it fails. Header-only, since the harness
// library links no test framework.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon_sandbox.h"

namespace vocette::test {

// A sandbox whose settings, when it has them, keep dictation cheap; null with
// `skip_reason` set when this machine cannot run it, null after a failed expectation
// when it cannot be made.
inline std::unique_ptr<DaemonSandbox> make_test_sandbox(const DaemonSandboxOptions& options,
                                                        std::string& skip_reason) {
  if (auto reason = speaking_sandbox_unavailable_reason(options)) {
    skip_reason = *reason;
    return nullptr;
  }
  auto made = DaemonSandbox::create(options);
  EXPECT_TRUE(made) << made.error();
  if (!made) return nullptr;
  if (options.schema) {
    auto cheap = (*made)->keep_dictation_cheap();
    EXPECT_TRUE(cheap) << cheap.error();
  }
  return std::move(*made);
}

}  // namespace vocette::test

// Declares `var` as what `make` returns; a null one ends the test, skipped when
// `skip_reason` says why.
#define VOCETTE_MADE_OR_SKIP(var, skip_reason, make)           \
  auto var = make;                                             \
  if (!var) {                                                  \
    if (!(skip_reason).empty()) GTEST_SKIP() << (skip_reason); \
    return;                                                    \
  }
