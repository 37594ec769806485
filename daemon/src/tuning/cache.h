// SPDX-License-Identifier: GPL-3.0-or-later
// The performance cache: the chosen back end and the measurements behind it,
// kept in one JSON file that is always replaced atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuning/selection_types.h"

namespace vocette {

inline constexpr int kTuningPolicyVersion = 6;
inline constexpr std::size_t kCacheFileLimit = 65536;
inline constexpr std::string_view kInvalidBackendSelection = "Invalid backend selection";

struct PerformanceCache {
  std::filesystem::path path;
  // Measurements of the last load, when its key and policy matched.
  std::vector<nlohmann::json> loaded_measurements;
};

// <user cache dir>/brenvik-whisper/performance.json
std::filesystem::path default_cache_path();

// SHA-256 of "fingerprint:generation:language:thread_limit".
std::string cache_key(std::string_view fingerprint, std::uint32_t tuning_generation,
                      std::string_view language, std::uint32_t thread_limit);

// The stored selection (threads lowered to `usable_processors`), or nothing
// when the file is absent, oversized, unparsable or its selection invalid.
std::optional<BackendSelection> load_cached_selection(PerformanceCache& cache, std::string_view key,
                                                      unsigned usable_processors);

std::expected<void, std::string> store_selection(const PerformanceCache& cache,
                                                 std::string_view key,
                                                 const BackendSelection& selection,
                                                 const std::vector<nlohmann::json>& measurements);

}  // namespace vocette
