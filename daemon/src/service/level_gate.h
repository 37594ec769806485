// SPDX-License-Identifier: GPL-3.0-or-later
// LevelChanged straight from the capture's streaming thread: a level every 80 ms would
// otherwise wake the main loop only to be passed on to the bus.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>

#include "raii.h"
#include "runtime/runtime_event.h"

namespace vocette {

class LevelGate {
 public:
  explicit LevelGate(GDBusConnection* connection);

  // Main thread. Levels of `g` go out from now on; the service opens the gate once it
  // has announced the capture, so no level comes before the state that shows it.
  void open(Generation g);
  // Main thread. No level goes out after this returns (one being sent is finished
  // first), so none follows the state change that ends the capture.
  void close();

  // Main thread. No level goes out while the returned lock lives, so signals that belong
  // together (a delivery ticket and its transcript) stay adjacent on the bus.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

  // Streaming thread. Sends the level if the gate is open for `g`; drops it otherwise.
  void emit(Generation g, double level);

 private:
  std::mutex mutex_;
  GObjectPtr<GDBusConnection> connection_;
  std::optional<Generation> open_for_;  // guarded by mutex_
};

}  // namespace vocette
