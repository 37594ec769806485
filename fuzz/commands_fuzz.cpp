// SPDX-License-Identifier: GPL-3.0-or-later
// clean_transcript, strip_punctuation and apply_voice_command over arbitrary bytes.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "text/transcript_text.h"

namespace {

using vocette::fuzz::valid_utf8;

// The Unicode White_Space property.
bool is_white_space(gunichar c) {
  static constexpr gunichar kSet[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                      0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                      0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                      0x2029, 0x202F, 0x205F, 0x3000};
  return std::ranges::find(kSet, c) != std::end(kSet);
}

void check_clean(std::string_view in, bool in_valid) {
  const std::string out = vocette::clean_transcript(in);
  FUZZ_REQUIRE(valid_utf8(out));
  // Invalid bytes become U+FFFD, three bytes each; valid text only shrinks.
  FUZZ_REQUIRE(out.size() <= (in_valid ? in.size() : 3 * in.size()));
  // Blank runs are folded to one space, tabs included, and the ends are trimmed.
  FUZZ_REQUIRE(out.find('\t') == std::string::npos);
  FUZZ_REQUIRE(out.find("  ") == std::string::npos);
  if (!out.empty()) {
    const char* last = g_utf8_find_prev_char(out.data(), out.data() + out.size());
    FUZZ_REQUIRE(!is_white_space(g_utf8_get_char(out.data())));
    FUZZ_REQUIRE(last != nullptr && !is_white_space(g_utf8_get_char(last)));
  }
  // Without brackets no annotation can appear, so cleaning again changes nothing. With
  // them it may: removing "[music]" from "(blank[music] audio)" leaves a new annotation.
  if (in_valid && in.find_first_of("[(") == std::string_view::npos)
    FUZZ_REQUIRE(vocette::clean_transcript(out) == out);
}

void check_strip(std::string_view in, bool in_valid) {
  const std::string out = vocette::strip_punctuation(in);
  FUZZ_REQUIRE(out.size() <= in.size());
  if (!in_valid) return;
  // Whole characters are deleted, so valid text stays valid and holds none of the 12.
  FUZZ_REQUIRE(valid_utf8(out));
  FUZZ_REQUIRE(out.find_first_of(",.!?;:") == std::string::npos);
  for (const char* p : {"，", "。", "！", "？", "；", "："})
    FUZZ_REQUIRE(out.find(p) == std::string::npos);
  FUZZ_REQUIRE(vocette::strip_punctuation(out) == out);
}

void check_command(std::string_view in, bool in_valid) {
  const std::string cleaned = vocette::clean_transcript(in);
  const auto off = vocette::apply_voice_command(cleaned, false);
  FUZZ_REQUIRE(!off.stop && off.text == cleaned);
  const auto on = vocette::apply_voice_command(cleaned, true);
  FUZZ_REQUIRE(valid_utf8(on.text));
  // A command's result is never longer than its spoken form.
  FUZZ_REQUIRE(on.text.size() <= (in_valid ? in.size() : 3 * in.size()));
  if (on.stop) FUZZ_REQUIRE(on.text.empty());
  if (on.text != cleaned) {
    static constexpr std::string_view kResults[] = {"\t",   ",",  ".",  "?",  "!",  "\n",
                                                    "\n\n", "，", "。", "？", "！", ""};
    FUZZ_REQUIRE(std::ranges::find(kResults, on.text) != std::end(kResults));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = vocette::fuzz::as_text(data, size);
  const bool in_valid = valid_utf8(in);
  check_clean(in, in_valid);
  check_strip(in, in_valid);
  check_command(in, in_valid);
  return 0;
}
