// SPDX-License-Identifier: GPL-3.0-or-later
// What vocette-dictate says about the service's states, so that the story is told once
// and in order: a line per change of state (a repeated one is not repeated), the model
// loading once per dictation even when a calibration comes between, a calibration
// countdown that is seen to end, and the instruction to finish only once the microphone
// is open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocette::dictate {

inline constexpr const char* kListeningFirst =
    "listening: Listening \u2014 press Enter to finish, Ctrl-C to stop.";

class Narration {
 public:
  // The lines to print for a StateChanged signal; possibly none.
  std::vector<std::string> on_state(std::string_view state, std::string_view detail);

 private:
  std::string last_;
  bool loading_told_ = false;
  bool listening_told_ = false;
  // The tuning word ("quick", "full") while a calibration countdown is shown.
  std::optional<std::string> calibration_;
};

}  // namespace vocette::dictate
