// SPDX-License-Identifier: GPL-3.0-or-later
#include "interrupts.h"

#include <glib-unix.h>
#include <signal.h>

namespace vocette::dictate {

// Receives SIGINT, SIGTERM and SIGHUP as main-context callbacks, so handlers run as ordinary code;
// each callback records the signal and then calls the stored handler, if there is one.
Interrupts::Interrupts() {
  sources_[0] = g_unix_signal_add(SIGINT, &Interrupts::on_sigint, this);
  sources_[1] = g_unix_signal_add(SIGTERM, &Interrupts::on_sigterm, this);
  sources_[2] = g_unix_signal_add(SIGHUP, &Interrupts::on_sigterm, this);
}

Interrupts::~Interrupts() {
  for (guint id : sources_)
    if (id) g_source_remove(id);
}

gboolean Interrupts::on_sigint(gpointer self) {
  auto* interrupts = static_cast<Interrupts*>(self);
  ++interrupts->count_;
  // The count is already raised, so a handler that asks must_leave() sees this press included.
  if (interrupts->handler_) interrupts->handler_();
  return G_SOURCE_CONTINUE;
}

gboolean Interrupts::on_sigterm(gpointer self) {
  auto* interrupts = static_cast<Interrupts*>(self);
  interrupts->terminated_ = true;
  if (interrupts->handler_) interrupts->handler_();
  return G_SOURCE_CONTINUE;
}

}  // namespace vocette::dictate
