// SPDX-License-Identifier: GPL-3.0-or-later
// The answer of back-end selection: which back end and how many threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vocette {

struct BackendSelection {
  std::string backend;        // "cpu" or "gpu"
  std::uint32_t threads = 1;  // 1..=256
  bool operator==(const BackendSelection&) const = default;
};

bool is_valid_selection(const BackendSelection& selection);

// Reads {"backend": "cpu"|"gpu", "threads": integer 1..=256}; anything else is nothing.
std::optional<BackendSelection> selection_from_json(const nlohmann::json& value);
nlohmann::json selection_to_json(const BackendSelection& selection);

}  // namespace vocette
