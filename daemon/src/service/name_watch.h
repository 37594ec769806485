// SPDX-License-Identifier: GPL-3.0-or-later
// A watch of one bus name that ends with its owner: `vanished` runs on the main context
// once the name has no owner (at once when it has none already), never after the watch
// is gone.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <utility>

namespace vocette {

class NameWatch {
 public:
  NameWatch() = default;
  NameWatch(GDBusConnection* connection, const std::string& name, std::function<void()> vanished);
  ~NameWatch() { reset(); }
  NameWatch(NameWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  NameWatch& operator=(NameWatch&& other) noexcept;
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  void reset() noexcept;

 private:
  guint id_ = 0;
};

}  // namespace vocette
