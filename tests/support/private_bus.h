// SPDX-License-Identifier: GPL-3.0-or-later
// A private session bus for tests: a real dbus-daemon started through GLib's
// GTestDBus, optionally with service directories for bus activation. Tests talk
// to it over private connections and hand its address to the children they start.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raii.h"

namespace vocette::test {

class PrivateBus {
 public:
  // Starts the bus daemon; `service_dirs` hold activation files (*.service).
  // Sets DBUS_SESSION_BUS_ADDRESS in this process while the bus is up and puts
  // the D-Bus variables back afterwards. GTestDBus also clears DISPLAY and
  // XDG_RUNTIME_DIR; they are kept as they were, so other harnesses (PipeWire)
  // may be set up before or after the bus.
  explicit PrivateBus(const std::vector<std::filesystem::path>& service_dirs = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when the daemon could not be started; error() says why.
  bool up() const noexcept { return !address_.empty(); }
  const std::string& error() const noexcept { return error_; }
  const std::string& address() const noexcept { return address_; }

  // A new private connection (never the process-wide session singleton, which
  // would keep teardown waiting). Null, with `error` filled, on failure.
  GObjectPtr<GDBusConnection> connect(std::string* error = nullptr) const;

  // Whether `name` currently has an owner on the bus.
  bool has_owner(const std::string& name) const;
  // Polls until `name` has an owner or the timeout passes.
  bool wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) const;

  // This process's environment with DBUS_SESSION_BUS_ADDRESS pointing at the
  // bus, for children; `overrides` are applied on top as by with_environment.
  std::vector<std::string> child_environment(const std::vector<std::string>& overrides = {}) const;

 private:
  using SavedVariables = std::vector<std::pair<const char*, std::optional<std::string>>>;

  GTestDBus* bus_ = nullptr;
  SavedVariables saved_bus_variables_;
  GObjectPtr<GDBusConnection> probe_;
  std::string address_;
  std::string error_;
  // What the bus daemon wrote to standard error, passed on when the bus goes down.
  std::string log_path_;
};

// Applies "NAME=value" entries (set) and bare "NAME" entries (unset) to `env`.
std::vector<std::string> with_environment(std::vector<std::string> env,
                                          const std::vector<std::string>& overrides);

}  // namespace vocette::test
