/*
 * Formats sizes and the download bar as plain text, leaving the drawing to the caller.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace vocette::models_tool {

// Uses decimal megabytes: 147,900,000 bytes give "147.9 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string render_progress(std::uint64_t done, std::optional<std::uint64_t> total, int width) {
  // A total of zero would also divide by zero below.
  if (!total || *total == 0) return megabytes(done);
  // Capped at the total, so `width - filled` cannot go negative.
  const std::uint64_t shown = std::min(done, *total);
  // Multiplies first because the division drops fractions: 50 of 200 MB at width 30 fills 1500 /
  // 200 = 7 cells and shows 25%.
  const int filled = static_cast<int>(shown * static_cast<std::uint64_t>(width) / *total);
  const int percent = static_cast<int>(shown * 100 / *total);
  std::string line = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3d%%  %s of %s", percent, megabytes(shown).c_str(),
                megabytes(*total).c_str());
  return line + tail;
}

}  // namespace vocette::models_tool
