// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting on the default main context, so signals, bus messages and children are
// handled while this program waits for something.
#pragma once

#include <glib.h>

#include <chrono>

namespace vocette::dictate {

// Runs the default main context until `done` holds or `limit` has passed; says
// whether `done` holds.
template <typename Done>
bool iterate_until(Done&& done, std::chrono::milliseconds limit) {
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

}  // namespace vocette::dictate
