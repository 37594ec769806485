// SPDX-License-Identifier: GPL-3.0-or-later
#include "bus_client.h"

#include <optional>
#include <sstream>

namespace vocette::test {
namespace {

// Plays one client of a D-Bus service inside a test. Connecting opens a private connection and
// subscribes to the service's signals, which a callback appends to a list that grows until it is
// cleared. The waits and method calls share one loop that iterates the main context taken at
// connect time, so a service running on that same context can answer while the client waits. Calls
// must therefore be made with that context as the thread's default, since GIO delivers replies to
// the caller's default context.
std::string render_value(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(v) ? "true" : "false";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    return std::to_string(g_variant_get_uint32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    std::ostringstream out;
    out << g_variant_get_double(v);
    return out.str();
  }
  // Other types use GVariant's text form without type annotations, so an int32 of 5 gives "5".
  GCharPtr<> printed(g_variant_print(v, FALSE));
  return printed.get();
}

}  // namespace

std::string ServiceSignal::describe() const {
  // StateChanged renders as "state/detail", Transcript as "text|final".
  const char* separator = name == "Transcript" ? "|" : "/";
  std::string out;
  // A signal without a body renders as an empty string. An empty second value still leaves the
  // separator: ("idle", "") gives "idle/".
  const gsize n = args ? g_variant_n_children(args.get()) : 0;
  for (gsize i = 0; i < n; ++i) {
    GVariantPtr child(g_variant_get_child_value(args.get(), i));
    if (i) out += separator;
    out += render_value(child.get());
  }
  return out;
}

std::expected<std::unique_ptr<BusClient>, std::string> BusClient::connect(
    const std::string& address, bool own_shell) {
  std::unique_ptr<BusClient> client(new BusClient());
  GErrorSlot error;
  client->connection_.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!client->connection_) return std::unexpected("cannot connect: " + error.message());
  g_dbus_connection_set_exit_on_close(client->connection_.get(), FALSE);
  client->unique_name_ = g_dbus_connection_get_unique_name(client->connection_.get());
  // The call returns a new reference, which context_ then owns. GDBus delivers signals to the
  // context that is the default at subscription, so this is the one to iterate.
  GMainContext* context = g_main_context_ref_thread_default();
  client->context_.reset(context);
  // The null sender and member match signals of this interface from whoever sends them. The raw
  // pointer stays valid when the unique_ptr is moved, because the object itself does not move.
  client->subscription_ = g_dbus_connection_signal_subscribe(
      client->connection_.get(), nullptr, kInterfaceName, nullptr, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &BusClient::on_signal, client.get(), nullptr);
  // The name is requested after subscribing, so signals the service sends in response to the shell
  // appearing are recorded too.
  if (own_shell) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        client->connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kShellName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
    if (!reply) return std::unexpected("cannot own org.gnome.Shell: " + error.message());
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != 1 /* primary owner */)
      return std::unexpected("org.gnome.Shell is owned by another connection");
  }
  return client;
}

BusClient::~BusClient() {
  // Either field may be unset here, because a failed connect destroys a partly built client.
  if (subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  // Let the unsubscription's pending dispatches run so nothing points at this object.
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
}

void BusClient::on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
                          GVariant* args, gpointer self) {
  // GDBus only lends the body for the length of the callback, so a reference is taken to keep it.
  static_cast<BusClient*>(self)->signals_.push_back(
      {name, GVariantPtr(g_variant_ref(args)), std::chrono::steady_clock::now()});
}

MethodReply BusClient::call(const std::string& method, GVariant* args,
                            std::chrono::milliseconds timeout) {
  struct Pending {
    bool done = false;
    MethodReply reply;
  };
  auto pending = std::make_shared<Pending>();
  // The callback gets its own share of the result through this heap copy. If the caller has
  // already given up, a late reply still writes to live memory, and the callback then frees the
  // copy.
  auto* keep = new std::shared_ptr<Pending>(pending);
  g_dbus_connection_call(
      connection_.get(), kBusName, kObjectPath, kInterfaceName, method.c_str(), args, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto& reply = (*p)->reply;
        if (value) {
          reply.value.reset(value);
        } else {
          // The remote name is null when the error arose on this side, hence "local". It is read
          // before stripping, because GIO may have to parse it from the message prefix that
          // stripping removes.
          GCharPtr<> remote(g_dbus_error_get_remote_error(error));
          reply.error_name = remote ? remote.get() : "local";
          g_dbus_error_strip_remote_error(error);
          reply.error_message = error->message;
          g_error_free(error);
        }
        (*p)->done = true;
      },
      keep);
  if (!pump_until([&] { return pending->done; }, timeout + std::chrono::seconds(5))) {
    MethodReply reply;
    reply.error_name = "timeout";
    reply.error_message = method + " was not answered in time";
    return reply;
  }
  return std::move(pending->reply);
}

bool BusClient::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the limit, so a zero limit still checks once and a condition
  // that already holds returns without dispatching anything.
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return false;
    // Wake at least every 20 ms so the limit is honoured while nothing is dispatched.
    GSourcePtr wake(g_timeout_source_new(20));
    g_source_set_callback(
        wake.get(), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake.get(), context_.get());
    g_main_context_iteration(context_.get(), TRUE);
    // If another source ended the iteration, the timer is still attached. Without this, such
    // timers would pile up in the context.
    g_source_destroy(wake.get());
  }
  return true;
}

void BusClient::pump_for(std::chrono::milliseconds span) {
  // The condition never holds, so the loop runs for the whole span and its false result is
  // expected.
  pump_until([] { return false; }, span);
}

std::vector<std::string> BusClient::seen(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& s : signals_)
    if (name.empty() || s.name == name)
      out.push_back(name.empty() ? s.name + ":" + s.describe() : s.describe());
  return out;
}

bool BusClient::wait_for_signal(const std::string& name, const std::string& rendering,
                                std::chrono::milliseconds limit) {
  return pump_until(
      [&] {
        // Signals recorded before the call count as well. Clear the list first when only a new one
        // should satisfy the wait.
        for (const auto& s : signals_)
          if (s.name == name && (rendering.empty() || s.describe() == rendering)) return true;
        return false;
      },
      limit);
}

bool BusClient::wait_for_state(const std::string& state_and_detail,
                               std::chrono::milliseconds limit) {
  return pump_until(
      [&] {
        // Searching from the newest, the first StateChanged decides. After "a/" and then "b/",
        // waiting for "a/" goes on until it is announced again.
        for (auto it = signals_.rbegin(); it != signals_.rend(); ++it)
          if (it->name == "StateChanged") return it->describe() == state_and_detail;
        return false;
      },
      limit);
}

bool BusClient::release_shell() {
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", kShellName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  return reply != nullptr;
}

}  // namespace vocette::test
