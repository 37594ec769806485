// SPDX-License-Identifier: GPL-3.0-or-later
// The service's object on the session bus: its interface description, its error
// replies, the registration that routes every call of the interface to one handler,
// and signal emission.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "bus_names.h"
#include "raii.h"

namespace vocette {

inline constexpr const char* kAccessDeniedError = "com.brenvik.Vocette.AccessDenied";
inline constexpr const char* kUnknownMethodError = "com.brenvik.Vocette.UnknownMethod";
inline constexpr const char* kServiceError = "com.brenvik.Vocette.Error";
inline constexpr const char* kAccessDeniedMessage =
    "Dictation state is controlled by the GNOME Shell extension";
inline constexpr const char* kUnknownMethodMessage = "Unknown Vocette method";

// One method call; answered exactly once, by one of reply or fail.
class MethodCall {
 public:
  // A call dispatched by GDBus's object layer; takes over the caller's reference.
  explicit MethodCall(GDBusMethodInvocation* invocation);
  // A call taken off the connection before that layer (a member it does not know).
  MethodCall(GDBusConnection* connection, GDBusMessage* message);
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  // The caller's unique name; empty when the message had no sender.
  const std::string& sender() const noexcept { return sender_; }
  const std::string& method() const noexcept { return method_; }
  GVariant* parameters() const noexcept { return parameters_; }

  // `value` is the reply's tuple (a floating reference is consumed); null is the empty one.
  void reply(GVariant* value = nullptr);
  void fail(const char* error_name, const std::string& message);

 private:
  GObjectPtr<GDBusMethodInvocation> invocation_;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GDBusMessage> message_;
  std::string sender_;
  std::string method_;
  GVariant* parameters_ = nullptr;
};
using MethodHandler = std::function<void(MethodCall&)>;

// The registered object. GDBus itself answers calls of members the interface does not
// declare; a connection filter takes those calls of our interface first and hands them
// to the handler on the main context, so they count as activity and get the
// interface's own UnknownMethod reply. Unregisters on destruction.
class BusObject {
 public:
  static std::expected<std::unique_ptr<BusObject>, std::string> register_object(
      GDBusConnection* connection, MethodHandler handler);
  ~BusObject();
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  struct Shared;  // what the registration and the filter share with the object

 private:
  BusObject() = default;
  GObjectPtr<GDBusConnection> connection_;
  std::shared_ptr<Shared> shared_;
  unsigned registration_ = 0;
  unsigned filter_ = 0;
};

// Emits `name` with `args` (a tuple, floating references are consumed) from the object
// to every listener; a failed emission is ignored.
void emit_signal(GDBusConnection* connection, const char* name, GVariant* args);

// How long the daemon's last messages may take to leave at shutdown.
inline constexpr std::chrono::seconds kFinalFlushLimit{2};

// Waits until what the connection has queued is written, for at most `limit`, so a bus
// that has stopped reading cannot hold the caller. True if everything was written.
bool flush_within(GDBusConnection* connection, std::chrono::milliseconds limit);

}  // namespace vocette
