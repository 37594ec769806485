// SPDX-License-Identifier: GPL-3.0-or-later
// What the whisper.cpp engines (Whisper, Parakeet) share in a worker: their logging, what
// counts as silence, the text's edges. The GPU question is gpu_backend.h.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>
#include <string>

namespace vocette::reference {

// A log callback for the engines: they log every load and decode step, and only their
// errors are worth a line on stderr.
void engine_errors_only(ggml_log_level level, const char* text, void* user_data);

// Below a peak of about -66 dBFS there is nothing to hear, and a recognizer is known to
// invent a polite phrase for nothing.
bool inaudible(std::span<const std::int16_t> samples);

// `text` without leading and trailing spaces.
std::string trimmed(const std::string& text);

}  // namespace vocette::reference
