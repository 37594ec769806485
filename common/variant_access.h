// SPDX-License-Identifier: GPL-3.0-or-later
// is<T>() and get_if<T>() over the `kind` variant of an event type, so every event type
// reads its alternatives the same way.
#pragma once

#include <variant>

namespace vocette {

template <class Event>
struct VariantAccess {
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().kind);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&static_cast<Event&>(*this).kind);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().kind);
  }

 private:
  const Event& self() const { return static_cast<const Event&>(*this); }
};

}  // namespace vocette
