// SPDX-License-Identifier: GPL-3.0-or-later
// What the shell sees of the service: the state pair and the cue.
#include "service/status.h"

#include "service/dictation_service.h"
#include "service/settings.h"

namespace vocette {

void DictationService::set_state(const std::string& state, const std::string& detail) {
  if (state != status::kCalibrating) countdown_.reset();
  state_ = state;
  detail_ = detail;
  emit_signal(connection_.get(), "StateChanged",
              g_variant_new("(ss)", state_.c_str(), detail_.c_str()));
}

void DictationService::play_cue() {
  if (g_settings_get_boolean(settings_.get(), "audio-cues")) cue_->play();
}

}  // namespace vocette
