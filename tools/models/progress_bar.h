// SPDX-License-Identifier: GPL-3.0-or-later
// The download progress line drawn on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vocette::models_tool {

// One line without its leading carriage return: a bar of `width` cells, the percentage
// and the megabytes, or only the megabytes when the total is unknown; with a rate
// (bytes a second) also the speed and, when the total is known, the time left.
std::string render_progress(std::uint64_t done, std::optional<std::uint64_t> total, int width,
                            std::optional<double> rate = std::nullopt);

// "0:36", "1:02:05"
std::string duration_text(std::uint64_t seconds);

// "147.9 MB"
std::string megabytes(std::uint64_t bytes);

}  // namespace vocette::models_tool
