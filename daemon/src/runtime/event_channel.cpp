// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/event_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vocette {
namespace detail {

// Carries runtime events from any number of sender copies to one receiver through a deque guarded
// by a mutex. A send appends and then wakes both kinds of reader: receive() through the condition
// variable, and the GLib source made by attach() through its ready time. The source takes one
// event per dispatch under the lock and runs the handler after letting go of it. The last sender's
// destruction marks the channel closed, and release() marks the receiver gone; both ends share
// ownership of the core, so either may go first.
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RuntimeEvent> queue;
  bool receiver_alive = true;
  bool closed = false;        // every sender is gone
  GSource* source = nullptr;  // our own reference; ready time 0 means "dispatch me"

  // Caller holds the mutex.
  void wake() {
    if (source) g_source_set_ready_time(source, 0);
    ready.notify_all();
  }
};

struct SenderLife {
  std::shared_ptr<ChannelCore> core = std::make_shared<ChannelCore>();
  ~SenderLife() {
    std::lock_guard lock(core->mutex);
    core->closed = true;
    core->wake();
  }
};

}  // namespace detail

namespace {

// What an attached source owns beside its GSource; freed with the source.
struct Attachment {
  std::shared_ptr<detail::ChannelCore> core;
  EventReceiver::Handler handler;
  std::function<void()> on_closed;
};

// GLib allocates this as raw memory of the size given to g_source_new(), and the casts need `base`
// to come first. No C++ constructor runs here, hence the plain pointer to the attachment.
struct ChannelSource {
  GSource base;
  Attachment* attachment;
};

gboolean dispatch_channel(GSource* source, GSourceFunc, gpointer) {
  Attachment& self = *reinterpret_cast<ChannelSource*>(source)->attachment;
  const std::shared_ptr<detail::ChannelCore> core = self.core;
  std::optional<RuntimeEvent> event;
  bool finished = false;
  {
    std::lock_guard lock(core->mutex);
    if (!core->queue.empty()) {
      event.emplace(std::move(core->queue.front()));
      core->queue.pop_front();
    }
    // Tested after the pop: with three events queued, two dispatches leave the ready time at 0 and
    // the third sets -1. Doing it under the lock keeps a concurrent send's wake from being
    // overwritten.
    if (core->queue.empty()) {
      if (core->closed)
        finished = true;
      else
        g_source_set_ready_time(source, -1);
    }
  }
  // GLib holds a reference across dispatch, so a handler that destroys the
  // receiver (and with it this source) leaves the attachment alive.
  if (event) self.handler(std::move(*event));
  if (!finished) return G_SOURCE_CONTINUE;
  // The handler may just have detached the source; then `on_closed` is skipped.
  if (self.on_closed && !g_source_is_destroyed(source)) self.on_closed();
  return G_SOURCE_REMOVE;
}

void finalize_channel(GSource* source) {
  delete reinterpret_cast<ChannelSource*>(source)->attachment;
}

// Without prepare and check functions the ready time alone decides when the source is dispatched.
GSourceFuncs channel_funcs = {nullptr,          nullptr, dispatch_channel,
                              finalize_channel, nullptr, nullptr};

}  // namespace

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto life = std::make_shared<detail::SenderLife>();
  auto core = life->core;
  return {EventSender(std::move(life)), EventReceiver(std::move(core))};
}

void EventSender::send(RuntimeEvent event) const {
  std::optional<RuntimeEvent> dropped;
  {
    std::lock_guard lock(life_->core->mutex);
    if (life_->core->receiver_alive) {
      life_->core->queue.push_back(std::move(event));
      life_->core->wake();
    } else {
      dropped.emplace(std::move(event));
    }
  }
  // An event's destruction may stop a worker process; never under the lock.
}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept : core_(std::move(other.core_)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  release();
}

// Clearing `receiver_alive` and taking the queue under one lock means no send can add an event
// afterwards. The swapped-out events are destroyed after the lock is released.
void EventReceiver::release() noexcept {
  if (!core_) return;
  detach();
  std::deque<RuntimeEvent> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);
  }
  core_.reset();
}

void EventReceiver::attach(Handler handler, std::function<void()> on_closed,
                           GMainContext* context) {
  detach();
  GSource* source = g_source_new(&channel_funcs, sizeof(ChannelSource));
  reinterpret_cast<ChannelSource*>(source)->attachment =
      new Attachment{core_, std::move(handler), std::move(on_closed)};
  g_source_set_name(source, "vocette runtime events");
  g_source_set_ready_time(source, -1);
  g_source_attach(source, context ? context : g_main_context_get_thread_default());
  std::lock_guard lock(core_->mutex);
  core_->source = source;
  // Events sent before `source` was set could not wake it, so a backlog or an earlier close is
  // caught up on here.
  if (!core_->queue.empty() || core_->closed) g_source_set_ready_time(source, 0);
}

void EventReceiver::detach() {
  if (!core_) return;
  GSource* source = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    // Taken out under the lock so that wake() cannot touch the source once its reference is given
    // up.
    source = std::exchange(core_->source, nullptr);
  }
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
}

std::optional<RuntimeEvent> EventReceiver::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(core_->mutex);
  core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->closed; });
  // Events left in a closed channel are still handed out; closed() tells a time-out from the end.
  if (core_->queue.empty()) return std::nullopt;
  RuntimeEvent event = std::move(core_->queue.front());
  core_->queue.pop_front();
  return event;
}

bool EventReceiver::closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

}  // namespace vocette
