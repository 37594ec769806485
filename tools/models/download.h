// SPDX-License-Identifier: GPL-3.0-or-later
// Fetches one file over HTTP(S) into an open partial file, resuming where an earlier
// attempt stopped (HTTP Range) and starting over when the server cannot resume.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vocette::models_tool {

// Called as bytes arrive: the partial file's length and the whole file's, when known.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// True for an absolute http or https address.
bool downloadable_address(const std::string& url);

// Appends the rest of `url` to `fd`, a regular file holding the first bytes of it (its
// current length is where the download resumes). Returns the complete length; on
// failure one sentence, and the bytes already written stay for the next attempt.
std::expected<std::uint64_t, std::string> download_into(const std::string& url, int fd,
                                                        const std::string& user_agent,
                                                        const Progress& progress);

}  // namespace vocette::models_tool
