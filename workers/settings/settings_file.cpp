// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vocette::reference {
namespace {

// Reads a settings file into key and value entries, leaving the meaning of the keys to the caller.
// Each line is trimmed, blank and comment lines are dropped, and the first line left must be the
// header for the requested role. Entries are then collected until a bare "end"; a file that runs
// out before it is an error, so callers never get a partial list.
constexpr const char* kMagic = "vocette-reference-worker";
constexpr const char* kVersion = "1";

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::expected<std::vector<SettingsEntry>, std::string> read_settings_file(const std::string& path,
                                                                          const std::string& kind) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("Cannot read the model settings file " + path + ": " +
                           std::strerror(errno) + ".");
  }
  const std::string broken = "The model settings file " + path + " is broken: ";
  std::vector<SettingsEntry> entries;
  bool header_seen = false;
  std::string raw;
  // Lines are short; a longer one means the file is something else entirely.
  for (int number = 1; std::getline(in, raw); ++number) {
    if (raw.size() > 4096)
      return std::unexpected(broken + "line " + std::to_string(number) +
                             " is not a settings line.");
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.find_first_of(" \t");
    // The number counts skipped lines too, so it matches a text editor. "  mode 2 0.5" gives the
    // key "mode" and the value "2 0.5"; a line without blanks gives an empty value.
    SettingsEntry entry{number, line.substr(0, blank),
                        blank == std::string::npos ? std::string() : trim(line.substr(blank))};
    if (!header_seen) {
      // Blanks inside the value are kept, so exactly one space must separate role and version.
      if (entry.key != kMagic || entry.value != kind + " " + kVersion) {
        return std::unexpected(broken + "it does not start with \"" + kMagic + " " + kind + " " +
                               kVersion + "\".");
      }
      header_seen = true;
      continue;
    }
    // Nothing after this line is read. An "end" with a value is kept as an ordinary entry.
    if (entry.key == "end" && entry.value.empty()) return entries;
    entries.push_back(std::move(entry));
  }
  if (!header_seen) return std::unexpected(broken + "it holds no settings.");
  // Padding follows "end"; without it the file may have been cut short.
  return std::unexpected(broken + "its \"end\" line is missing.");
}

}  // namespace vocette::reference
