// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vocette::reference {
namespace {

// Stateless helpers for the engine workers: a log filter, a silence test on raw 16-bit samples and
// a trim that removes spaces only.
constexpr int kSilencePeak = 16;

}  // namespace

void engine_errors_only(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

bool inaudible(std::span<const std::int16_t> samples) {
  // An empty span counts as inaudible; a single sample of 17 or -17 makes the whole span audible.
  return std::ranges::all_of(samples, [](std::int16_t s) { return std::abs(s) <= kSilencePeak; });
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace vocette::reference
