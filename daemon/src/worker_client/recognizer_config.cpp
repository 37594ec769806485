// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker_client/recognizer_config.h"

namespace vocette {
namespace {

// Components of a path, ignoring doubled slashes and "." steps.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // A leading slash becomes a component of its own, so the absolute "/a" never equals the relative
  // "a".
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // For "a//./b/" the parts found are "a", "", "." and "b"; only "a" and "b" are kept, so a
    // trailing slash makes no difference either.
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Purely textual: ".." and symbolic links are not resolved, so "a/../b" and "b" count as
// different.
bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// RecognizerSlot keeps its loaded recognizer while this holds, so a field left out here could
// change without a rebuild.
bool operator==(const RecognizerConfig& a, const RecognizerConfig& b) {
  return a.threads == b.threads && a.candidate_count == b.candidate_count &&
         a.no_fallback == b.no_fallback && a.no_flash_attention == b.no_flash_attention &&
         a.language == b.language && a.backend == b.backend &&
         same_path(a.model_path, b.model_path);
}

std::string worker_language(const std::string& language) {
  static constexpr std::string_view kChinese[] = {"zh",      "zh-Hans", "zh-CN", "zh-SG",
                                                  "zh-Hant", "zh-TW",   "zh-HK"};
  for (auto c : kChinese) {
    if (language == c) return "zh";
  }
  return language;
}

// The first five arguments are positional and always present, in this order; the flags follow only
// when set.
std::vector<std::string> recognizer_arguments(const RecognizerConfig& config) {
  std::vector<std::string> args = {config.model_path, worker_language(config.language),
                                   std::to_string(config.threads), config.backend,
                                   std::to_string(config.candidate_count)};
  if (config.no_fallback) args.emplace_back("--no-fallback");
  if (config.no_flash_attention) args.emplace_back("--no-flash-attn");
  return args;
}

}  // namespace vocette
