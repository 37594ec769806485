// SPDX-License-Identifier: GPL-3.0-or-later
// A client of the Vocette service on a private bus: the shell's part when it owns
// org.gnome.Shell, any other program's part when it does not. It calls methods and
// records the service's signals on the main context it was made on, so a test that
// runs the service in-process pumps both with the same iterations.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus_names.h"
#include "raii.h"

namespace vocette::test {

struct MethodReply {
  GVariantPtr value;  // the reply's body; null for an error
  std::string error_name;
  std::string error_message;

  bool ok() const { return value != nullptr; }
};

struct ServiceSignal {
  std::string name;  // "StateChanged", "Transcript", ...
  GVariantPtr args;  // the signal's body
  std::chrono::steady_clock::time_point received;

  // "state/detail", "text|final" ... a compact rendering for assertions and messages.
  std::string describe() const;
};

class BusClient {
 public:
  // A new private connection to `address`; with `own_shell` it takes org.gnome.Shell
  // (do not queue) and fails if it cannot. Uses the thread-default main context.
  static std::expected<std::unique_ptr<BusClient>, std::string> connect(const std::string& address,
                                                                        bool own_shell);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  const std::string& unique_name() const noexcept { return unique_name_; }
  GDBusConnection* connection() const noexcept { return connection_.get(); }

  // Calls a method of the service (never auto-starting it) and iterates the main
  // context until the reply or `timeout`; a time-out is an error reply named "timeout".
  MethodReply call(const std::string& method, GVariant* args = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(25));

  // Iterates the main context until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Iterates the main context for `span`, dispatching whatever is due.
  void pump_for(std::chrono::milliseconds span);

  // Every signal received so far, in order.
  const std::vector<ServiceSignal>& signals() const noexcept { return signals_; }
  // Forgets the signals received so far.
  void clear_signals() { signals_.clear(); }
  // Renderings of the signals named `name` (all of them when empty), in order.
  std::vector<std::string> seen(const std::string& name = {}) const;
  // Waits until a signal named `name` whose rendering is `rendering` (any when empty)
  // has been received since the last clear.
  bool wait_for_signal(const std::string& name, const std::string& rendering = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the last StateChanged renders as "state/detail".
  bool wait_for_state(const std::string& state_and_detail,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Gives up org.gnome.Shell (the shell leaving the bus, or another shell taking over).
  bool release_shell();

 private:
  BusClient() = default;
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                        GVariant* args, gpointer self);

  GObjectPtr<GDBusConnection> connection_;
  GMainContextPtr context_;
  std::string unique_name_;
  unsigned subscription_ = 0;
  std::vector<ServiceSignal> signals_;
};

}  // namespace vocette::test
