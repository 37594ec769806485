// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/daemon.h"

#include <glib-unix.h>
#include <signal.h>

#include "service/bus_interface.h"
#include "service/dictation_service.h"
#include "service/settings.h"

namespace vocette {
namespace {

// Wires the settings, the session bus, the recognition runtime and the service into one GLib main
// loop, runs it, then takes everything down in a fixed order. Bus calls, settings changes, runtime
// events and ticks reach the service through weak pointers, so a callback that comes late finds
// nothing to act on. Signals, a lost bus name, a departed shell and the service's own quit
// callback end the same loop, and so pass through the same shutdown.
constexpr int kShellOwnerTimeoutMs = 5000;

using WeakService = std::weak_ptr<DictationService>;

// Every main-loop callback holds the service weakly and does nothing once it is gone.
template <class F>
void with_service(gpointer data, F&& f) {
  // The locked pointer keeps the service alive until f returns, even if the last other owner lets
  // go meanwhile.
  if (auto service = static_cast<WeakService*>(data)->lock()) f(*service);
}
void free_weak(gpointer p) {
  delete static_cast<WeakService*>(p);
}
void free_weak_closure(gpointer p, GClosure*) {
  free_weak(p);
}

// Blocks for up to 5 seconds. A name without an owner, a timeout and a bus error all give an empty
// string, with which the service refuses every gated call.
std::string shell_owner_now(GDBusConnection* connection) {
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kShellName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kShellOwnerTimeoutMs, nullptr, nullptr));
  if (!reply) return {};
  const char* owner = nullptr;
  // "&s" borrows the string from the reply; the return copies it before the reply is released.
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  // Keeps the signal source installed, so its id is still valid when the shutdown removes it.
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<void, std::string> run_daemon(RuntimeConfig config,
                                            std::unique_ptr<CaptureFactory> capture_factory) {
  auto settings = open_settings();
  if (!settings) return std::unexpected(settings.error());

  GErrorSlot error;
  GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection) return std::unexpected(error.message());
  // A vanished bus ends the daemon through the loss of its name, not by GIO's exit().
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

  // Fetched before the service exists, because the watch below reports an owner only once the main
  // loop runs.
  std::string shell_owner = shell_owner_now(connection.get());

  auto created = RecognitionRuntime::create(std::move(config));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<RecognitionRuntime> runtime = created->runtime;
  runtime->set_live_mode(live_transcription_mode(settings->get()));

  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // The loop is declared before the service and so destroyed after it, which keeps this pointer
  // valid in the quit callback.
  GMainLoop* raw_loop = loop.get();

  ServiceDependencies deps;
  deps.settings = settings->get();
  deps.connection = connection.get();
  deps.runtime = runtime;
  deps.capture_factory = std::move(capture_factory);
  deps.quit = [raw_loop] { g_main_loop_quit(raw_loop); };
  deps.shell_owner = std::move(shell_owner);
  auto service = std::make_shared<DictationService>(std::move(deps));
  const WeakService weak = service;

  const gulong changed_handler = g_signal_connect_data(
      settings->get(), "changed", G_CALLBACK(+[](GSettings*, const char* key, gpointer data) {
        with_service(data, [&](DictationService& s) { s.settings_changed(key); });
      }),
      new WeakService(weak), free_weak_closure, GConnectFlags{});

  auto object = BusObject::register_object(connection.get(), [weak](MethodCall& call) {
    if (auto s = weak.lock())
      s->handle_method_call(call);
    else
      call.fail(kUnknownMethodError, kUnknownMethodMessage);
  });
  if (!object) {
    g_signal_handler_disconnect(settings->get(), changed_handler);
    return std::unexpected(object.error());
  }

  // Requested after the object is registered, so a client that sees the name can already call it.
  // Without queueing, a name held by another process counts as lost and ends the loop.
  const guint owner_id = g_bus_own_name_on_connection_with_closures(
      connection.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
      g_cclosure_new(G_CALLBACK(+[](GDBusConnection*, const char*, gpointer l) {
                       g_main_loop_quit(static_cast<GMainLoop*>(l));
                     }),
                     g_main_loop_ref(raw_loop),
                     [](gpointer l, GClosure*) { g_main_loop_unref(static_cast<GMainLoop*>(l)); }));

  struct ShellWatch {
    WeakService service;
    GMainLoop* loop;
  };
  // GLib reports the name's present state first: with no shell on the bus the second callback
  // runs, and the daemon ends soon after the loop starts.
  const guint watch_id = g_bus_watch_name_on_connection(
      connection.get(), kShellName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer data) {
        if (auto s = static_cast<ShellWatch*>(data)->service.lock()) s->set_shell_owner(owner);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        g_main_loop_quit(static_cast<ShellWatch*>(data)->loop);
      },
      new ShellWatch{weak, raw_loop}, [](gpointer p) { delete static_cast<ShellWatch*>(p); });

  EventReceiver events = std::move(created->events);
  events.attach([weak](RuntimeEvent event) {
    if (auto s = weak.lock()) s->handle_event(std::move(event));
  });

  // The tick re-arms itself whenever the service wants another pace.
  struct Ticker {
    WeakService service;
    std::chrono::milliseconds interval;
    guint id = 0;
    static gboolean run(gpointer data) {
      auto* t = static_cast<Ticker*>(data);
      std::chrono::milliseconds next = t->interval;
      if (auto s = t->service.lock()) {
        s->tick();
        next = s->tick_interval();
      }
      if (next == t->interval) return G_SOURCE_CONTINUE;
      t->interval = next;
      // The new id must replace the old one before this source is removed, since the shutdown
      // removes whatever id is stored. When a countdown begins, for instance, the 1000 ms source
      // gives way to a 200 ms one here.
      t->id = g_timeout_add(static_cast<guint>(next.count()), run, t);
      return G_SOURCE_REMOVE;
    }
  };
  Ticker ticker{weak, service->tick_interval()};
  // The source points at a ticker on this stack frame, so it has to be removed before the function
  // returns.
  ticker.id = g_timeout_add(static_cast<guint>(ticker.interval.count()), Ticker::run, &ticker);
  const guint sigint_id = g_unix_signal_add(SIGINT, quit_loop, raw_loop);
  const guint sigterm_id = g_unix_signal_add(SIGTERM, quit_loop, raw_loop);

  g_main_loop_run(raw_loop);

  g_source_remove(ticker.id);
  g_source_remove(sigint_id);
  g_source_remove(sigterm_id);
  events.detach();
  g_signal_handler_disconnect(settings->get(), changed_handler);
  // Captures stop before the runtime they feed is shut down.
  service->stop_activity(false);
  runtime->shutdown();
  g_bus_unwatch_name(watch_id);
  g_bus_unown_name(owner_id);
  object->reset();
  // Quit answers its caller before it ends the loop, so that reply may still be queued for
  // sending.
  flush_within(connection.get(), kFinalFlushLimit);
  return {};
}

}  // namespace vocette
