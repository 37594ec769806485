// SPDX-License-Identifier: GPL-3.0-or-later
// The decisions of back-end selection, free of I/O and clocks: which candidates
// to measure, how transcripts compare, which result wins, and whether the
// chosen configuration is fast enough for live transcription.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuning/selection_types.h"

namespace vocette {

// Processors in this process's affinity mask (at least 1); the system's count
// if the mask cannot be read; 1 if that fails too.
unsigned usable_processors();

// Candidates in measuring order for thread limit L (0 = automatic) and P usable processors.
std::vector<BackendSelection> measurement_candidates(std::uint32_t thread_limit,
                                                     unsigned processors);

// NFKC, case folding, then only alphabetic and numeric characters.
std::string normalize_transcript(std::string_view text);

// Middle value, or the mean of the two middle values; nothing for an empty list.
std::optional<double> median(std::vector<double> values);

struct MeasuredResult {
  double median_ms = 0.0;
  std::string backend;
  std::uint32_t threads = 0;
};

// Fastest median wins (ties: "cpu" first, then fewer threads), except that a
// GPU must beat the fastest CPU result by more than ten per cent. `results` is not empty.
BackendSelection choose_selection(std::vector<MeasuredResult> results);

// True when at least two warm, successful runs of `selection` were counted and
// none of them was slower than 300 ms or 0.025 of real time.
bool live_verdict(const std::vector<nlohmann::json>& measurements,
                  const BackendSelection& selection);

}  // namespace vocette
