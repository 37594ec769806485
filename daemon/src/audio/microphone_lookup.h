// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a named microphone exists, asked of PipeWire directly before the capture
// hands the name to pipewiresrc.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vocette {

// Whether PipeWire currently has a node that "target-object" = `microphone` would
// select (by node name, serial or path). Nothing when the answer cannot be had within
// `limit` or at all (no server, a server that stopped answering, an earlier lookup still
// running at the limit), so the caller can only try.
std::optional<bool> microphone_present(const std::string& microphone,
                                       std::chrono::milliseconds limit);

}  // namespace vocette
