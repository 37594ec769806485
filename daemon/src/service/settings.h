// SPDX-License-Identifier: GPL-3.0-or-later
// The user's configuration: the GSettings schema com.brenvik.vocette, read at each use
// except the live-transcription mode and the text options, which the runtime holds.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <string>

#include "audio/capture.h"
#include "raii.h"
#include "runtime/runtime_event.h"
#include "settings_schema.h"
#include "text/text_stage.h"

namespace vocette {

inline constexpr const char* kSchemaMissing = "Vocette settings schema is not installed";

// The settings of the schema, looked up first (in the system's schema directories, then
// the install prefix's) so a missing schema is an error value rather than GSettings' abort.
std::expected<GObjectPtr<GSettings>, std::string> open_settings();

// The snapshot a dictation starts with; empty model and language mean "base", "auto".
SessionSettings read_session_settings(GSettings* settings);

// "live-transcription-mode" as the user set it, else the older boolean switch as the
// user set it ("on"/"off"), else the schema's default mode.
std::string live_transcription_mode(GSettings* settings);

// "automatic-punctuation" and "voice-commands", for the text stage.
TextOptions text_options(GSettings* settings);

// After a performance tuning for `tuning_generation`: clears "full-tuning-pending"
// unless the user has asked for another tuning since. A refused write is ignored.
void record_tuning_finished(GSettings* settings, std::uint32_t tuning_generation);

// How a capture opens now: microphone and noise reduction from the settings.
CaptureConfig capture_config(GSettings* settings);

}  // namespace vocette
