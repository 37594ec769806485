// SPDX-License-Identifier: GPL-3.0-or-later
// The small text files the reference worker takes in place of a model (format in README.md).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace vocette::reference {

struct SettingsEntry {
  int line = 0;
  std::string key;
  std::string value;  // the rest of the line, blanks trimmed
};

// Reads the entries of `path` up to its "end" line. `kind` is the role word the first
// line must name ("recognition" or "speech-detection"). The error is a sentence that
// names the file.
std::expected<std::vector<SettingsEntry>, std::string> read_settings_file(const std::string& path,
                                                                          const std::string& kind);

}  // namespace vocette::reference
