// SPDX-License-Identifier: GPL-3.0-or-later
// The latency table of one dictation, from the service's diagnostic reports taken
// before it began and after it ended.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocette::dictate {

// The "measurements" array of a diagnostic report.
std::expected<std::vector<nlohmann::json>, std::string> report_measurements(
    std::string_view report);

// What `after` holds beyond `before`. The service keeps only its latest measurements, so
// the oldest of `before` may have been dropped meanwhile; a delivery time confirmed
// since does not make an old measurement new.
std::vector<nlohmann::json> measurements_since(const std::vector<nlohmann::json>& before,
                                               const std::vector<nlohmann::json>& after);

// Milliseconds of one recognised utterance; what the service did not measure is empty.
struct UtteranceLatency {
  std::optional<double> speech_end_to_text;  // endpoint_ms + queue_ms + inference_ms
  std::optional<double> endpoint;            // endpoint_ms
  std::optional<double> recognition;         // inference_ms
  std::optional<double> queue;               // queue_ms
  std::optional<double> delivery;            // delivery_ms
  std::optional<double> audio;               // audio_ms
};

// The successful final recognitions among `measurements`, oldest first, and how many
// final recognitions failed.
struct FinalRecognitions {
  std::vector<UtteranceLatency> utterances;
  int failed = 0;
};
FinalRecognitions final_recognitions(const std::vector<nlohmann::json>& measurements);

inline constexpr const char* kLatencyTitle = "Latency of this dictation, in milliseconds:";
inline constexpr const char* kNoLatency =
    "No utterance was recognised in this dictation, so there is no latency to show.";

// The title, one row per utterance, median and max, and what the columns measure; a
// sentence instead when there is none.
std::string latency_table(const FinalRecognitions& finals);

}  // namespace vocette::dictate
