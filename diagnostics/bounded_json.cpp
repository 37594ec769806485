// SPDX-License-Identifier: GPL-3.0-or-later
#include "bounded_json.h"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace vocette {
namespace {

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The text with every number that lies beyond a double's range (1e400, a 400-digit
// integer) written as null, or nothing when it has none. Strings are stepped over whole,
// escapes included; what is no valid number is left for the parser to refuse.
std::optional<std::string> null_for_overflowing_numbers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    char* stop = nullptr;
    errno = 0;
    const double value = g_ascii_strtod(token.c_str(), &stop);
    if (stop == token.c_str() + token.size() && std::isinf(value)) {
      out.append(text.substr(copied, i - copied));
      out += "null";
      copied = end;
      replaced = true;
    }
    i = end;
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_nesting) {
  // The parser would skip a leading UTF-8 byte order mark, which is not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Its lexer also takes a NUL byte for the end of the input, so whatever follows one
  // would never be looked at. Raw NUL is never valid JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  bool too_deep = false;
  // The parser builds nothing below a rejected container, so a hostile depth
  // costs neither stack nor memory.
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start ||
        event == nlohmann::json::parse_event_t::array_start) {
      // `depth` counts the containers already open around this one.
      if (static_cast<std::size_t>(depth) >= max_nesting) {
        too_deep = true;
        return false;
      }
    }
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit,
                                               /*allow_exceptions=*/false);
  if (too_deep) return std::nullopt;
  if (value.is_discarded()) {
    // The parser refuses the whole text for one number it cannot hold; the reader's own
    // checks decide about a null in its place.
    auto repaired = null_for_overflowing_numbers(text);
    if (!repaired) return std::nullopt;
    value = nlohmann::json::parse(repaired->begin(), repaired->end(), limit,
                                  /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
  }
  return value;
}

}  // namespace vocette
