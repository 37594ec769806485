// SPDX-License-Identifier: GPL-3.0-or-later
#include "progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace vocette::models_tool {

// Formats download progress as text. render_progress joins the bar, the percentage and the sizes,
// then appends speed_text, which uses duration_text for the time left. Nothing is kept between
// calls, so the caller passes the counts and the rate each time. Megabytes are decimal:
// 147,900,000 bytes gives "147.9 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string duration_text(std::uint64_t seconds) {
  char text[32];
  // Hours appear only from 3600 seconds on: 3725 gives 1, then 62 % 60 = 2, then 5, so "1:02:05".
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

namespace {

std::string speed_text(std::uint64_t done, std::optional<std::uint64_t> total,
                       std::optional<double> rate) {
  // Negating "greater than zero" also turns away NaN, which "<= 0" would let through to the
  // division.
  if (!rate || !(*rate > 0)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "  %.1f MB/s", *rate / 1e6);
  std::string out = text;
  if (total && *total > done) {
    const double left = static_cast<double>(*total - done) / *rate;
    // Adding 0.5 before the cast rounds to the nearest second.
    out += ", " + duration_text(static_cast<std::uint64_t>(left + 0.5)) + " left";
  }
  return out;
}

}  // namespace

std::string render_progress(std::uint64_t done, std::optional<std::uint64_t> total, int width,
                            std::optional<double> rate) {
  // A total of zero is handled as unknown, since the divisions below would fail on it.
  if (!total || *total == 0) return megabytes(done) + speed_text(done, total, rate);
  // Capping at the total keeps filled within width, so the count of dashes cannot go negative.
  const std::uint64_t shown = std::min(done, *total);
  // Division rounds down, so 999 of 1000 at width 20 fills 19 cells and shows 99%.
  const int filled = static_cast<int>(shown * static_cast<std::uint64_t>(width) / *total);
  const int percent = static_cast<int>(shown * 100 / *total);
  std::string line = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3d%%  %s of %s", percent, megabytes(shown).c_str(),
                megabytes(*total).c_str());
  return line + tail + speed_text(shown, total, rate);
}

}  // namespace vocette::models_tool
