// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing of outside JSON text with a nesting limit.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vocette {

inline constexpr std::size_t kMaxJsonNesting = 128;

// Parses exactly one JSON value, optionally surrounded by JSON whitespace.
// Nesting deeper than `max_nesting` levels (an array or object counts as one
// level), anything but whitespace after the value, a leading byte order mark,
// a NUL byte anywhere and invalid UTF-8 are failures. A member that occurs twice keeps its later
// value. A number beyond a double's range (1e400) reads as null, so that one unusable
// figure does not void everything around it.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text,
                                                 std::size_t max_nesting = kMaxJsonNesting);

}  // namespace vocette
