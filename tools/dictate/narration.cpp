// SPDX-License-Identifier: GPL-3.0-or-later
#include "narration.h"

#include "terminal_printer.h"

namespace vocette::dictate {
namespace {

constexpr std::string_view kCountdown = "countdown:";
constexpr std::string_view kLoading = "Loading speech model\u2026";

// "quick" of "countdown:quick:10".
std::optional<std::string> countdown_kind(std::string_view state, std::string_view detail) {
  if (state != "calibrating" || !detail.starts_with(kCountdown)) return std::nullopt;
  const std::string_view rest = detail.substr(kCountdown.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

}  // namespace

std::vector<std::string> Narration::on_state(std::string_view state, std::string_view detail) {
  std::vector<std::string> lines;
  const auto kind = countdown_kind(state, detail);
  // The service ends the calibration when the measurement is done, often before its
  // estimate ran out; an ended dictation cut it short instead.
  if (calibration_ && !kind) {
    if (state != "idle" && state != "error")
      lines.push_back("calibrating: measuring this computer's speed (" + *calibration_ +
                      " tuning), done");
    calibration_.reset();
  }
  if (kind) calibration_ = kind;

  std::string line = describe_state(state, detail);
  if (state == "preparing" && detail == kLoading) {
    if (loading_told_) return lines;
    loading_told_ = true;
  } else if (state == "listening" && !listening_told_) {
    listening_told_ = true;
    line = kListeningFirst;
  } else if (line == last_) {
    return lines;
  }
  // A new dictation tells its story afresh.
  if (state == "idle" || state == "error") loading_told_ = listening_told_ = false;
  last_ = line;
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace vocette::dictate
