// SPDX-License-Identifier: GPL-3.0-or-later
// The bus side of one dictation: a private session bus when none is given, a connection
// that owns org.gnome.Shell (the daemon obeys only that name's owner), and a running
// Vocette service, started here when the bus has none.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bus_names.h"
#include "child_process.h"
#include "interrupts.h"
#include "raii.h"
#include "terminal_printer.h"

namespace vocette::dictate {

// A dbus-daemon child with a configuration of its own in a temporary directory; both
// go when the handle goes.
class PrivateBus {
 public:
  static std::expected<std::unique_ptr<PrivateBus>, std::string> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const noexcept { return address_; }

 private:
  PrivateBus() = default;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

class BusSession {
 public:
  // Joins `address` (or starts a private bus), owns org.gnome.Shell and makes sure the
  // service runs. Sentences about what it does go to `printer`.
  static std::expected<std::unique_ptr<BusSession>, std::string> open(
      const std::optional<std::string>& address, TerminalPrinter& printer,
      const Interrupts& interrupts);
  ~BusSession();
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  GDBusConnection* connection() const noexcept { return connection_.get(); }
  // The service's unique name while it is on the bus; empty once it has left.
  const std::string& service_owner() const noexcept { return service_owner_; }
  bool service_left() const noexcept { return service_left_; }
  bool connection_closed() const noexcept { return closed_; }

  // Quits the daemon started here and waits for it to end; a daemon found running is
  // left alone. A sentence when the daemon did not end well.
  std::optional<std::string> shut_down();

 private:
  BusSession() = default;
  std::expected<void, std::string> own_shell();
  std::expected<void, std::string> start_daemon(TerminalPrinter& printer,
                                                const Interrupts& interrupts);
  static void on_service_appeared(GDBusConnection*, const char*, const char* owner, gpointer self);
  static void on_service_vanished(GDBusConnection*, const char*, gpointer self);
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);

  std::unique_ptr<PrivateBus> private_bus_;
  std::string address_;
  GObjectPtr<GDBusConnection> connection_;
  std::unique_ptr<ChildProcess> daemon_;
  guint service_watch_ = 0;
  gulong closed_handler_ = 0;
  bool service_seen_ = false;
  bool service_left_ = false;
  bool closed_ = false;
  std::string service_owner_;
};

}  // namespace vocette::dictate
