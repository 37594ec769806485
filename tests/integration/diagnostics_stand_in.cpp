// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the daemon's GetDiagnostics, told by its arguments what to
// answer, so the exporter can be tested against every kind of reply:
//
//   diagnostics_stand_in --reply=MODE [--file=PATH] [--marker=PATH]
//
// MODE: text (reply (s) with PATH's bytes), text-int ((si)), int ((i)),
// empty (()), error (a D-Bus error), silent (never reply). --marker creates
// PATH at start, so a test can tell whether the bus activated this program.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "raii.h"

namespace {

struct Behaviour {
  std::string mode;
  std::string text;
  std::vector<GDBusMessage*> unanswered;  // touched only by the bus worker thread
};

GDBusMessage* reply_to(GDBusMessage* call, Behaviour& b) {
  if (b.mode == "error")
    return g_dbus_message_new_method_error_literal(call, "com.brenvik.Vocette.Error",
                                                   "stand-in failure");
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  if (b.mode == "text")
    g_dbus_message_set_body(reply, g_variant_new("(s)", b.text.c_str()));
  else if (b.mode == "text-int")
    g_dbus_message_set_body(reply, g_variant_new("(si)", b.text.c_str(), 7));
  else if (b.mode == "int")
    g_dbus_message_set_body(reply, g_variant_new("(i)", 7));
  // "empty": no body, the empty tuple.
  return reply;
}

// Answers below GDBus's object layer, which would refuse to send a reply whose
// type differs from an introspected signature.
GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                     gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(message), "GetDiagnostics") != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), "/com/brenvik/Vocette") != 0)
    return message;
  auto& b = *static_cast<Behaviour*>(data);
  if (b.mode == "silent") {
    b.unanswered.push_back(message);  // keep the call open
    return nullptr;
  }
  GDBusMessage* reply = reply_to(message, b);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

const char* option(int argc, char** argv, const char* name) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Behaviour b;
  const char* mode = option(argc, argv, "--reply");
  b.mode = mode ? mode : "text";
  if (const char* file = option(argc, argv, "--file")) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file, &contents, &length, nullptr)) {
      std::fprintf(stderr, "diagnostics_stand_in: cannot read %s\n", file);
      return 2;
    }
    b.text.assign(contents, length);
    g_free(contents);
  }
  if (const char* marker = option(argc, argv, "--marker"))
    g_file_set_contents(marker, "started\n", -1, nullptr);

  // The starter bus when activated, otherwise the session bus.
  vocette::GErrorSlot error;
  const GBusType type = g_getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION;
  vocette::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(type, nullptr, error.out()));
  if (!bus) {
    std::fprintf(stderr, "diagnostics_stand_in: %s\n", error.message().c_str());
    return 2;
  }
  g_dbus_connection_add_filter(bus.get(), filter, &b, nullptr);

  vocette::GVariantPtr owned(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "com.brenvik.Vocette", 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  guint32 result = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &result);
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "diagnostics_stand_in: could not own the bus name\n");
    return 2;
  }

  // Runs until the test stops it or the bus goes away (GIO then exits the process).
  vocette::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}
