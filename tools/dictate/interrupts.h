// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl-C and termination requests, counted on the main context from the very start, so
// that no child of this program is ever left behind by a signal.
#pragma once

#include <glib.h>

#include <functional>

namespace vocette::dictate {

class Interrupts {
 public:
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Ctrl-C presses so far.
  int count() const noexcept { return count_; }
  // SIGTERM or SIGHUP arrived: leave now.
  bool terminated() const noexcept { return terminated_; }
  bool must_leave() const noexcept { return terminated_ || count_ >= 2; }

  // Called after each Ctrl-C and each termination request.
  void on_signal(std::function<void()> handler) { handler_ = std::move(handler); }

 private:
  static gboolean on_sigint(gpointer self);
  static gboolean on_sigterm(gpointer self);

  int count_ = 0;
  bool terminated_ = false;
  guint sources_[3] = {};
  std::function<void()> handler_;
};

}  // namespace vocette::dictate
