// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/bus_interface.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vocette {

namespace {

// The interface's members in their fixed order.
const char* const kIntrospectionXml = R"(<node>
  <interface name="com.brenvik.Vocette">
    <method name="Start"/>
    <method name="Stop"/>
    <method name="Finish"/>
    <method name="Quit"/>
    <method name="StartTest"/>
    <method name="StopTest"/>
    <method name="ReportDelivery">
      <arg name="ticket" type="u" direction="in"/>
    </method>
    <method name="GetDiagnostics">
      <arg name="report" type="s" direction="out"/>
    </method>
    <method name="GetState">
      <arg name="state" type="s" direction="out"/>
      <arg name="detail" type="s" direction="out"/>
    </method>
    <signal name="DeliveryTicket">
      <arg name="ticket" type="u"/>
    </signal>
    <signal name="StateChanged">
      <arg name="state" type="s"/>
      <arg name="detail" type="s"/>
    </signal>
    <signal name="LevelChanged">
      <arg name="level" type="d"/>
    </signal>
    <signal name="Transcript">
      <arg name="text" type="s"/>
      <arg name="final" type="b"/>
    </signal>
  </interface>
</node>
)";

// GDBus returns null for an absent header field, and building a std::string from null is
// undefined, so null becomes empty.
std::string or_empty(const char* s) {
  return s ? s : "";
}

}  // namespace

// Sender and method are copied, but the parameters stay owned by the invocation, so they must not
// be read once reply or fail has released it.
MethodCall::MethodCall(GDBusMethodInvocation* invocation)
    : invocation_(invocation),
      sender_(or_empty(g_dbus_method_invocation_get_sender(invocation))),
      method_(or_empty(g_dbus_method_invocation_get_method_name(invocation))),
      parameters_(g_dbus_method_invocation_get_parameters(invocation)) {}

// Unlike the other constructor, this one takes references of its own. The body is borrowed from
// the message and is null when the call carries no arguments.
MethodCall::MethodCall(GDBusConnection* connection, GDBusMessage* message)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      message_(G_DBUS_MESSAGE(g_object_ref(message))),
      sender_(or_empty(g_dbus_message_get_sender(message))),
      method_(or_empty(g_dbus_message_get_member(message))),
      parameters_(g_dbus_message_get_body(message)) {}

void MethodCall::reply(GVariant* value) {
  if (!value) value = g_variant_new("()");
  // Each constructor fills either the invocation or the connection and message, so this test tells
  // which route the call came by.
  if (invocation_) {
    // return_value takes the invocation's reference.
    g_dbus_method_invocation_return_value(invocation_.release(), value);
    return;
  }
  // Built from the request, the reply inherits its serial and sender, which is how the bus matches
  // it to the waiting caller.
  GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(message_.get()));
  g_dbus_message_set_body(reply.get(), value);
  g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                 nullptr, nullptr);
  message_.reset();
}

void MethodCall::fail(const char* error_name, const std::string& message) {
  if (invocation_) {
    g_dbus_method_invocation_return_dbus_error(invocation_.release(), error_name, message.c_str());
    return;
  }
  // The literal variant takes the text as it is, so a percent sign in it is not read as a format.
  GObjectPtr<GDBusMessage> reply(
      g_dbus_message_new_method_error_literal(message_.get(), error_name, message.c_str()));
  g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                 nullptr, nullptr);
  message_.reset();
}

// The BusObject holds the lasting strong reference; GDBus's callbacks hold weak ones and lock them
// for the length of a call. `interface` points into `node` and has no reference of its own to
// release.
struct BusObject::Shared {
  MethodHandler handler;
  GMainContextPtr context;
  GDBusNodeInfo* node = nullptr;
  GDBusInterfaceInfo* interface = nullptr;
  ~Shared() {
    if (node) g_dbus_node_info_unref(node);
  }
};

namespace {

using WeakShared = std::weak_ptr<BusObject::Shared>;

// GIO hands the filter's data to its worker thread, and GLib a source's data to the main
// thread, under locks of their own, which ThreadSanitizer cannot see since GLib is not
// built with it; tell it about these hand-overs.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handed_over(void* data) {
  __tsan_release(data);
}
void taken_over(void* data) {
  __tsan_acquire(data);
}
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// Carries one call from GDBus's worker thread to the main context. The weak pointer keeps a call
// still waiting there from prolonging the handler's life.
struct TakenCall {
  WeakShared shared;
  GObjectPtr<GDBusConnection> connection;
  GObjectPtr<GDBusMessage> message;
};

// Runs on GDBus's worker thread: must not touch the service, only hand calls over.
GDBusMessage* take_unknown_members(GDBusConnection* connection, GDBusMessage* message,
                                   gboolean incoming, gpointer data) {
  // Returning the message lets GDBus carry on with it, so replies, signals and calls to other
  // interfaces, such as introspection, pass through untouched.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kObjectPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kInterfaceName) != 0)
    return message;
  taken_over(data);
  auto shared = static_cast<WeakShared*>(data)->lock();
  if (!shared) return message;
  const char* member = g_dbus_message_get_member(message);
  // Declared members go on to on_method_call: "Start" is passed along here, while an undeclared
  // "Foo" is taken below.
  if (member && g_dbus_interface_info_lookup_method(shared->interface, member)) return message;

  auto* taken =
      new TakenCall{*static_cast<WeakShared*>(data),
                    GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection))),
                    GObjectPtr<GDBusMessage>(message)};  // the filter's reference
  GSourcePtr idle(g_idle_source_new());
  // Idle sources default to a lower priority, at which other ready sources could keep delaying the
  // call.
  g_source_set_priority(idle.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle.get(),
      [](gpointer p) {
        taken_over(p);
        auto* call = static_cast<TakenCall*>(p);
        MethodCall method_call(call->connection.get(), call->message.get());
        // The object may have gone while the call was queued; the caller then still gets an error
        // instead of waiting for its timeout.
        if (auto owner = call->shared.lock())
          owner->handler(method_call);
        else
          method_call.fail(kUnknownMethodError, kUnknownMethodMessage);
        return G_SOURCE_REMOVE;
      },
      taken, [](gpointer p) { delete static_cast<TakenCall*>(p); });
  // Must come before the attach, since the main thread may run the source as soon as it is
  // attached.
  handed_over(taken);
  g_source_attach(idle.get(), shared->context.get());
  // Null tells GDBus the message is consumed; its reference now belongs to `taken`, which the
  // source's destroy callback deletes.
  return nullptr;
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  MethodCall call(invocation);  // GDBus hands over its reference
  if (auto shared = static_cast<WeakShared*>(data)->lock()) shared->handler(call);
}

// The null entries are the property getter and setter; the interface declares no properties.
const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// The registration and the filter each own a separate heap-allocated weak pointer, which GDBus
// frees through this.
void free_weak(gpointer p) {
  delete static_cast<WeakShared*>(p);
}

}  // namespace

std::expected<std::unique_ptr<BusObject>, std::string> BusObject::register_object(
    GDBusConnection* connection, MethodHandler handler) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  // GDBus dispatches registered calls on the context that is thread-default at registration;
  // keeping the same one here makes both routes run the handler there.
  shared->context.reset(g_main_context_ref_thread_default());
  GErrorSlot error;
  shared->node = g_dbus_node_info_new_for_xml(kIntrospectionXml, error.out());
  if (!shared->node) return std::unexpected(error.message());
  shared->interface = g_dbus_node_info_lookup_interface(shared->node, kInterfaceName);
  if (!shared->interface) return std::unexpected("the bus interface description has no interface");

  std::unique_ptr<BusObject> object(new BusObject());
  object->connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
  object->shared_ = shared;
  object->registration_ =
      g_dbus_connection_register_object(connection, kObjectPath, shared->interface, &kVTable,
                                        new WeakShared(shared), free_weak, error.out());
  // Returning here destroys `object`, whose destructor skips ids that are still zero.
  if (!object->registration_) return std::unexpected(error.message());
  auto* filter_data = new WeakShared(shared);
  handed_over(filter_data);
  object->filter_ =
      g_dbus_connection_add_filter(connection, take_unknown_members, filter_data, free_weak);
  return object;
}

// `shared_` is released only after this body, when both hooks are withdrawn; a taken call that is
// still queued then finds its weak pointer expired.
BusObject::~BusObject() {
  if (filter_) g_dbus_connection_remove_filter(connection_.get(), filter_);
  if (registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

void emit_signal(GDBusConnection* connection, const char* name, GVariant* args) {
  // The null destination broadcasts the signal, and the null error slot discards a failure.
  g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kInterfaceName, name, args,
                                nullptr);
}

bool flush_within(GDBusConnection* connection, std::chrono::milliseconds limit) {
  // The blocking flush runs in a thread of its own, which a bus that never reads again
  // keeps until the process ends; the state it reports into is shared with it.
  struct Flush {
    std::mutex mutex;
    std::condition_variable finished;
    // `done` ends the wait even when the flush failed; `written` holds the outcome.
    bool done = false;
    bool written = false;
  };
  auto flush = std::make_shared<Flush>();
  try {
    // The detached thread can outlive this call, so it owns a share of the state and a connection
    // reference.
    std::thread([flush,
                 owned = GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)))] {
      // Flushes before taking the mutex: the waiter needs that mutex to return from its wait, so
      // holding it here would defeat the limit.
      const bool written = g_dbus_connection_flush_sync(owned.get(), nullptr, nullptr);
      std::lock_guard lock(flush->mutex);
      flush->done = true;
      flush->written = written;
      flush->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no thread to wait with: the messages go as far as they get
  }
  std::unique_lock lock(flush->mutex);
  // The predicate covers a flush that finished before the wait began. With a limit of 2 s, a flush
  // taking 0.3 s returns its result then; a stalled one gives false after 2 s.
  flush->finished.wait_for(lock, limit, [&] { return flush->done; });
  return flush->written;
}

}  // namespace vocette
