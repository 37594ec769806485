#include "bounded_json.h"

namespace vocette {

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
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vocette
