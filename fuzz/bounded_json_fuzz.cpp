// SPDX-License-Identifier: GPL-3.0-or-later
// parse_bounded_json over arbitrary bytes, with the default and a small nesting limit.
#include <cstring>

#include "diagnostics/bounded_json.h"
#include "fuzz_support.h"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check(std::string_view text, std::size_t limit) {
  auto parsed = vocette::parse_bounded_json(text, limit);
  if (!parsed) return;
  // JSON text never holds a raw NUL: not in a string, not as whitespace.
  FUZZ_REQUIRE(std::memchr(text.data(), 0, text.size()) == nullptr);
  FUZZ_REQUIRE(!text.starts_with("\xEF\xBB\xBF"));
  FUZZ_REQUIRE(depth_of(*parsed) <= limit);
  // What was accepted writes out as text that is accepted again.
  FUZZ_REQUIRE(vocette::parse_bounded_json(parsed->dump(), limit).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vocette::fuzz::as_text(data, size);
  check(text, vocette::kMaxJsonNesting);
  check(text, 3);
  return 0;
}
