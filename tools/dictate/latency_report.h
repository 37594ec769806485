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

// One row per utterance, then median and max; a sentence instead when there is none.
std::string latency_table(const FinalRecognitions& finals);

}  // namespace vocette::dictate
