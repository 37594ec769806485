// SPDX-License-Identifier: GPL-3.0-or-later
// What a recognition worker is started with: its configuration, the language word it
// gets and its command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocette {

// Everything a recognition worker is started with.
struct RecognizerConfig {
  std::string model_path;
  std::string language;  // "auto" or a language code
  std::string backend;   // "cpu" or "gpu"
  std::uint32_t threads = 1;
  std::uint32_t candidate_count = 5;
  bool no_fallback = false;
  bool no_flash_attention = false;

  // Model paths compare component by component ("a//b" equals "a/b").
  friend bool operator==(const RecognizerConfig& a, const RecognizerConfig& b);
};

// Two paths name the same place once doubled slashes and "." steps are ignored.
bool same_path(std::string_view a, std::string_view b);

// The language argument a worker gets: every Chinese variant becomes "zh".
std::string worker_language(const std::string& language);

// argv[1..] of a recognition worker for this configuration.
std::vector<std::string> recognizer_arguments(const RecognizerConfig& config);

}  // namespace vocette
