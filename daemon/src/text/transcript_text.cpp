// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/transcript_text.h"

#include <glib.h>

#include <algorithm>

#include "raii.h"

namespace vocette {
namespace {

// PCRE2's \s also takes U+180E, which Unicode no longer counts as whitespace, so the
// White_Space property is spelled out.
constexpr const char* kWhiteSpaceClass =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

GRegex* annotation_regex() {
  // Compiled once, on first use; a function-local static is initialised thread-safely.
  static const GRegexPtr regex = [] {
    std::string ws = kWhiteSpaceClass;
    std::string pattern = "(?i)" + ws +
                          "*[\\[(](?:blank[ _-]audio|silence|music|applause|inaudible)[\\])]" + ws +
                          "*";
    // Not G_REGEX_RAW: matching is on UTF-8 code points with Unicode case folding.
    GRegex* r = g_regex_new(pattern.c_str(),
                            static_cast<GRegexCompileFlags>(G_REGEX_CASELESS | G_REGEX_OPTIMIZE),
                            static_cast<GRegexMatchFlags>(0), nullptr);
    g_assert(r != nullptr);  // a fixed pattern; failing here is a build fault
    return GRegexPtr(r);
  }();
  return regex.get();
}

// The White_Space property.
constexpr gunichar kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

// Trimmed around a spoken command: blank, punctuation (ASCII and fullwidth) and quotes.
constexpr gunichar kCommandEdges[] = {' ',    '.',    ',',    '!',    '?',    ':',    ';',
                                      0xFF0C, 0x3002, 0xFF01, 0xFF1F, 0xFF1A, 0xFF1B, '"',
                                      '\'',   0x201C, 0x201D, 0x2018, 0x2019};

bool is_white_space(gunichar c) {
  return std::ranges::find(kWhiteSpace, c) != std::end(kWhiteSpace);
}

bool is_command_edge(gunichar c) {
  return std::ranges::find(kCommandEdges, c) != std::end(kCommandEdges);
}

// Cuts characters matching `pred` off both ends of valid UTF-8.
template <typename Pred>
std::string_view trim(std::string_view s, Pred pred) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && pred(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (begin < end) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !pred(g_utf8_get_char(last))) break;
    end = last;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

// Folds each run of spaces and tabs into one space, appending to `out`.
void append_folding_blanks(std::string& out, std::string_view s) {
  bool in_run = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
}

std::string clean_valid(std::string_view text) {
  // Every annotation starts with a bracket; without one the pattern cannot match.
  std::string unannotated;
  std::string_view rest = text;
  if (text.find_first_of("[(") != std::string_view::npos) {
    GMatchInfo* raw = nullptr;
    g_regex_match_full(annotation_regex(), text.data(), static_cast<gssize>(text.size()), 0,
                       static_cast<GRegexMatchFlags>(0), &raw, nullptr);
    GMatchInfoPtr info(raw);
    size_t done = 0;
    while (g_match_info_matches(info.get())) {
      int start = 0;
      int end = 0;
      g_match_info_fetch_pos(info.get(), 0, &start, &end);
      unannotated.append(text.substr(done, static_cast<size_t>(start) - done));
      unannotated.push_back(' ');
      done = static_cast<size_t>(end);
      g_match_info_next(info.get(), nullptr);
    }
    if (done > 0) {
      unannotated.append(text.substr(done));
      rest = unannotated;
    }
  }
  return tidy_blanks(rest);
}

struct CommandEntry {
  std::string_view spoken;
  std::string_view result;
  bool stop;
};

constexpr CommandEntry kCommands[] = {
    {"tab", "\t", false},         {"comma", ",", false},         {"period", ".", false},
    {"full stop", ".", false},    {"question mark", "?", false}, {"exclamation mark", "!", false},
    {"newline", "\n", false},     {"new line", "\n", false},     {"new paragraph", "\n\n", false},
    {"stop listening", "", true}, {"stop dictation", "", true},  {"换行", "\n", false},
    {"換行", "\n", false},        {"新的一行", "\n", false},     {"新段落", "\n\n", false},
    {"逗号", "，", false},        {"逗號", "，", false},         {"句号", "。", false},
    {"句號", "。", false},        {"问号", "？", false},         {"問號", "？", false},
    {"感叹号", "！", false},      {"感嘆號", "！", false},       {"制表符", "\t", false},
    {"製表符", "\t", false},      {"停止听写", "", true},        {"停止聽寫", "", true},
    {"停止语音输入", "", true},   {"停止語音輸入", "", true},
};

constexpr size_t kLongestCommand = [] {
  size_t n = 0;
  for (const auto& e : kCommands) n = std::max(n, e.spoken.size());
  return n;
}();

const CommandEntry* find_command(std::string_view cleaned) {
  // Lower-casing leaves edge characters as they are and makes none, so edges can be cut
  // before it; a character shrinks at most fourfold when lower-cased (UTF-8 length 4
  // to 1), so longer texts cannot be a command and skip the lower-casing.
  std::string_view core = trim(cleaned, is_command_edge);
  if (core.empty() || core.size() > 4 * kLongestCommand) return nullptr;
  // g_utf8_strdown follows the process locale for I and İ (Turkic, Lithuanian), so ASCII
  // letters and İ are lowered here first by the locale-independent mapping.
  std::string prepared;
  prepared.reserve(core.size() + 8);
  for (size_t i = 0; i < core.size(); ++i) {
    const char c = core[i];
    if (c >= 'A' && c <= 'Z') {
      prepared.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (core.substr(i, 2) == "\u0130") {
      prepared.append("i\u0307");
      ++i;
    } else {
      prepared.push_back(c);
    }
  }
  GCharPtr<> lowered(g_utf8_strdown(prepared.data(), static_cast<gssize>(prepared.size())));
  std::string_view normalised = trim(std::string_view(lowered.get()), is_command_edge);
  for (const auto& entry : kCommands) {
    if (entry.spoken == normalised) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string tidy_blanks(std::string_view text) {
  std::string out;
  append_folding_blanks(out, trim(text, is_white_space));
  return out;
}

std::string clean_transcript(std::string_view text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return clean_valid(text);
  // The regex engine and the Unicode functions need valid UTF-8; broken bytes (and NUL)
  // become U+FFFD rather than being read past or failing the whole text.
  GCharPtr<> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return clean_valid(valid.get());
}

std::string strip_punctuation(std::string_view text) {
  static constexpr std::string_view kFullwidth[] = {"，", "。", "！", "？", "；", "："};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':') {
      ++i;
      continue;
    }
    bool skipped = false;
    if (static_cast<unsigned char>(c) == 0xEF || static_cast<unsigned char>(c) == 0xE3) {
      for (std::string_view p : kFullwidth) {
        if (text.substr(i, p.size()) == p) {
          i += p.size();
          skipped = true;
          break;
        }
      }
    }
    if (!skipped) out.push_back(text[i++]);
  }
  return out;
}

VoiceCommandOutcome apply_voice_command(std::string_view cleaned, bool voice_commands) {
  if (voice_commands) {
    if (const CommandEntry* entry = find_command(cleaned))
      return {std::string(entry->result), entry->stop};
  }
  return {std::string(cleaned), false};
}

}  // namespace vocette
