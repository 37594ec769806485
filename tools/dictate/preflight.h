// SPDX-License-Identifier: GPL-3.0-or-later
// What must be installed before a dictation can work, checked up front so the user
// reads what to install instead of a failure deep inside the service.
#pragma once

#include <expected>
#include <string>

namespace vocette::dictate {

// The settings schema, the recognition worker and the model that the "model" setting
// chooses; a human sentence for the first one missing. When all are there: the gsettings
// command line that reaches the schema, for hints.
std::expected<std::string, std::string> check_installation();

}  // namespace vocette::dictate
