// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/level_gate.h"

#include "service/bus_interface.h"

namespace vocette {

LevelGate::LevelGate(GDBusConnection* connection)
    : connection_(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr) {}

void LevelGate::open(Generation g) {
  std::lock_guard lock(mutex_);
  open_for_ = g;
}

void LevelGate::close() {
  std::lock_guard lock(mutex_);
  open_for_.reset();
}

void LevelGate::emit(Generation g, double level) {
  // Under the lock, so that close() cannot return while a level is on its way; sending
  // only queues the message for GDBus's own thread.
  std::lock_guard lock(mutex_);
  if (open_for_ != g || !connection_) return;
  emit_signal(connection_.get(), "LevelChanged", g_variant_new("(d)", level));
}

}  // namespace vocette
