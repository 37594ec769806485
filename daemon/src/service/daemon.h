// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon's life: start-up in its fixed order, the main loop, and the orderly
// shutdown, with every source wired into the default main context.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/capture.h"
#include "runtime/runtime_event.h"

namespace vocette {

// The line prefix of a start-up failure on standard error.
inline constexpr const char* kStartupErrorPrefix = "brenvik-whisper-framework: ";

// Runs until Quit, SIGINT or SIGTERM, the loss of the bus name, the shell leaving the
// bus or the idle exit. Fails only before the main loop runs.
std::expected<void, std::string> run_daemon(RuntimeConfig config,
                                            std::unique_ptr<CaptureFactory> capture_factory);

}  // namespace vocette
