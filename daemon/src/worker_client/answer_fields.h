// SPDX-License-Identifier: GPL-3.0-or-later
// Field checks both worker roles make on a worker's answer and ready lines.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"

namespace vocette {

// The line's "key" is a string equal to `value`.
inline bool has_string(const nlohmann::json& line, const char* key, std::string_view value) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The line's "metrics", sanitised for the diagnostic log; {} if absent.
inline nlohmann::json sanitized_metrics_of(const nlohmann::json& line) {
  auto m = line.find("metrics");
  if (m == line.end()) return nlohmann::json::object();
  return sanitize_measurement(*m);
}

}  // namespace vocette
