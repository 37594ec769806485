// The download progress line drawn on a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vocette::models_tool {

// One line without its leading carriage return: a bar of `width` cells, the percentage
// and the megabytes, or only the megabytes when the total is unknown.
std::string render_progress(std::uint64_t done, std::optional<std::uint64_t> total, int width);

// "147.9 MB"
std::string megabytes(std::uint64_t bytes);

}  // namespace vocette::models_tool
