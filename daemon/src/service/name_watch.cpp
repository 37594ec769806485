// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/name_watch.h"

#include <utility>

namespace vocette {

NameWatch::NameWatch(GDBusConnection* connection, const std::string& name,
                     std::function<void()> vanished) {
  using Callback = std::function<void()>;
  id_ = g_bus_watch_name_on_connection(
      connection, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char*, gpointer data) { (*static_cast<Callback*>(data))(); },
      new Callback(std::move(vanished)),
      [](gpointer data) { delete static_cast<Callback*>(data); });
}

NameWatch& NameWatch::operator=(NameWatch&& other) noexcept {
  if (this != &other) {
    // Ends the old watch first; overwriting its id would leave it running with nothing able to
    // remove it.
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// GIO drops a notification still queued for a watch that has been removed.
void NameWatch::reset() noexcept {
  if (id_ != 0) g_bus_unwatch_name(std::exchange(id_, 0));
}

}  // namespace vocette
