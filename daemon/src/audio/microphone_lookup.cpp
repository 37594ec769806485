// SPDX-License-Identifier: GPL-3.0-or-later
// The lookup uses a short-lived connection of its own instead of GStreamer's PipeWire
// device provider. The provider's probe runs on the plug-in's connection, which is
// shared by every pipewiresrc of the process, and leaves node bindings there that point
// at the GstDevices it returned; once those are freed, the plug-in reads them when a
// node goes away or the shared connection closes. A private connection keeps nothing
// after the lookup, and its deadline is ours.
#include "audio/microphone_lookup.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace vocette {
namespace {

template <auto Release>
struct PwDeleter {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

using PwLoopPtr = std::unique_ptr<pw_loop, PwDeleter<pw_loop_destroy>>;
using PwContextPtr = std::unique_ptr<pw_context, PwDeleter<pw_context_destroy>>;
using PwCorePtr = std::unique_ptr<pw_core, PwDeleter<pw_core_disconnect>>;

struct PwRegistryDeleter {
  void operator()(pw_registry* registry) const {
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
};
using PwRegistryPtr = std::unique_ptr<pw_registry, PwRegistryDeleter>;

// A listener that leaves its object's list when it goes, before the object does.
struct PwListener {
  spa_hook hook{};
  bool added = false;
  PwListener() = default;
  PwListener(const PwListener&) = delete;
  PwListener& operator=(const PwListener&) = delete;
  ~PwListener() {
    if (added) spa_hook_remove(&hook);
  }
};

// pw_loop_iterate wants the loop entered by the iterating thread.
class EnteredLoop {
 public:
  explicit EnteredLoop(pw_loop* loop) : loop_(loop) { pw_loop_enter(loop_); }
  EnteredLoop(const EnteredLoop&) = delete;
  EnteredLoop& operator=(const EnteredLoop&) = delete;
  ~EnteredLoop() { pw_loop_leave(loop_); }

 private:
  pw_loop* loop_;
};

struct Lookup {
  const std::string& microphone;
  int sync_seq = 0;
  bool found = false;
  bool synced = false;
  bool failed = false;
};

bool equals(const spa_dict* props, const char* key, const std::string& value) {
  const char* text = spa_dict_lookup(props, key);
  return text != nullptr && value == text;
}

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* lookup = static_cast<Lookup*>(data);
  if (props == nullptr || !spa_streq(type, PW_TYPE_INTERFACE_Node)) return;
  if (equals(props, PW_KEY_NODE_NAME, lookup->microphone) ||
      equals(props, PW_KEY_OBJECT_SERIAL, lookup->microphone) ||
      equals(props, PW_KEY_OBJECT_PATH, lookup->microphone)) {
    lookup->found = true;
  }
}

// The server answers a sync only after every global it announced before it.
void on_done(void* data, uint32_t id, int seq) {
  auto* lookup = static_cast<Lookup*>(data);
  if (id == PW_ID_CORE && seq == lookup->sync_seq) lookup->synced = true;
}

void on_error(void* data, uint32_t id, int, int, const char*) {
  if (id == PW_ID_CORE) static_cast<Lookup*>(data)->failed = true;
}

}  // namespace

std::optional<bool> microphone_present(const std::string& microphone,
                                       std::chrono::milliseconds limit) {
  // Each lookup holds a connection until it has its answer or its deadline; one at a
  // time keeps a server that stopped answering from collecting one per opening. A lookup
  // waits for the one before it within its own limit, so it never answers nothing while
  // time is left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  static std::timed_mutex looking;
  std::unique_lock lock(looking, deadline);
  if (!lock) return std::nullopt;

  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  PwLoopPtr loop(pw_loop_new(nullptr));
  if (!loop) return std::nullopt;
  PwContextPtr context(pw_context_new(loop.get(), nullptr, 0));
  if (!context) return std::nullopt;
  PwCorePtr core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) return std::nullopt;

  Lookup lookup{microphone};
  static const pw_core_events core_events = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = on_done;
    events.error = on_error;
    return events;
  }();
  PwListener core_listener;
  pw_core_add_listener(core.get(), &core_listener.hook, &core_events, &lookup);
  core_listener.added = true;

  PwRegistryPtr registry(pw_core_get_registry(core.get(), PW_VERSION_REGISTRY, 0));
  if (!registry) return std::nullopt;
  static const pw_registry_events registry_events = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = on_global;
    return events;
  }();
  PwListener registry_listener;
  pw_registry_add_listener(registry.get(), &registry_listener.hook, &registry_events, &lookup);
  registry_listener.added = true;

  lookup.sync_seq = pw_core_sync(core.get(), PW_ID_CORE, 0);
  EnteredLoop entered(loop.get());
  while (!lookup.synced && !lookup.failed) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int dispatched = pw_loop_iterate(loop.get(), static_cast<int>(left.count()));
    if (dispatched < 0 && dispatched != -EINTR) return std::nullopt;
  }
  if (lookup.failed) return std::nullopt;
  return lookup.found;
}

}  // namespace vocette
