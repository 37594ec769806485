// SPDX-License-Identifier: GPL-3.0-or-later
// The channel from the recognition and tuning threads to the main thread: unbounded,
// first in first out, and a send never blocks beyond a short lock. The receiving end
// is drained by a GLib source on a main context, or read with a time-out by tests.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/runtime_event.h"

namespace vocette {

namespace detail {
struct ChannelCore;
struct SenderLife;
}  // namespace detail

// Copies share one sending end; the channel counts as closed once every copy is gone.
class EventSender {
 public:
  // Dropped (destroyed here) when the receiver is gone.
  void send(RuntimeEvent event) const;

 private:
  explicit EventSender(std::shared_ptr<detail::SenderLife> life) : life_(std::move(life)) {}
  std::shared_ptr<detail::SenderLife> life_;
  friend std::pair<EventSender, class EventReceiver> make_event_channel();
};

class EventReceiver {
 public:
  using Handler = std::function<void(RuntimeEvent)>;

  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Later sends are dropped; events still waiting are destroyed.
  ~EventReceiver();

  // Hands every event, in order, to `handler` from a source on `context` (the
  // thread-default one when null), one event per dispatch. `on_closed` runs once when
  // the senders are gone and everything has been handed over; the source then ends.
  // Only one source per receiver; a second call replaces the first.
  void attach(Handler handler, std::function<void()> on_closed = {},
              GMainContext* context = nullptr);
  // Removes the source; events stay queued.
  void detach();

  // Without a source: the next event, waiting up to `timeout`; nothing on time-out or
  // when the senders are gone and nothing is left.
  std::optional<RuntimeEvent> receive(std::chrono::milliseconds timeout);
  // True once every sender is gone.
  bool closed() const;

 private:
  explicit EventReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  void release() noexcept;
  std::shared_ptr<detail::ChannelCore> core_;
  friend std::pair<EventSender, EventReceiver> make_event_channel();
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace vocette
