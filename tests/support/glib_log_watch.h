// SPDX-License-Identifier: GPL-3.0-or-later
// Records the warnings and criticals GLib, GObject and GStreamer log from any thread,
// so a test fails on a library being handed a freed or wrong object even without a
// sanitizer, and even when the process survives it.
#pragma once

#include <string>

namespace vocette::test {

class GLibLogWatch {
 public:
  // Installs the process's log writer on first use (GLib allows only one) and starts
  // recording afresh. Messages still reach standard error as before.
  GLibLogWatch();
  GLibLogWatch(const GLibLogWatch&) = delete;
  GLibLogWatch& operator=(const GLibLogWatch&) = delete;

  // The warnings and criticals logged since construction, one per line; empty if none.
  std::string problems() const;
};

}  // namespace vocette::test
