// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement schema, its sanitiser, the daemon's measurement log and the
// diagnostic report layout, shared by vocette-daemon and vocette-diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "clock.h"

namespace vocette {

inline constexpr std::size_t kMeasurementLogCapacity = 100;
// Largest report text that vocette-diagnostics accepts.
inline constexpr std::size_t kMaxReportBytes = 131072;
// Upper bound of every numeric member: one day in milliseconds.
inline constexpr double kMaxMeasurementValue = 86'400'000.0;

// Filters any JSON value down to the measurement schema: known numeric members
// (finite, 0..one day, rounded to 1/1000 with ties to even), known enumeration
// words, and "threads" 1..256. Anything else, or a non-object, yields {}.
nlohmann::json sanitize_measurement(const nlohmann::json& value);

// Writes {"measurements": <measurements>, "schema_version": 1} in the report
// layout (sorted keys, two-space indentation, no trailing newline). The
// elements are written as given; callers pass sanitised measurements.
std::string write_report(const nlohmann::json& measurements);

// Failure texts of validate_report, in the order the checks run.
inline constexpr std::string_view kReportTooLarge = "Diagnostic report too large";
inline constexpr std::string_view kReportInvalid = "Invalid diagnostic report";
inline constexpr std::string_view kReportUnsupported = "Unsupported diagnostic report";
inline constexpr std::string_view kReportInvalidMeasurements = "Invalid diagnostic measurements";

// Checks a received report and rebuilds it from sanitised measurements.
// Returns the rebuilt text (report layout, no trailing newline) or one of the
// four failure texts above.
std::expected<std::string, std::string> validate_report(std::string_view bytes);

// The most recent measurements, each with a nonzero id that doubles as the
// delivery ticket of its transcript, plus the delivery times reported later.
// Every operation is internally serialised by the log's own mutex.
class MeasurementLog {
 public:
  // last_id lets tests start the id counter anywhere; the daemon uses 0.
  explicit MeasurementLog(std::uint32_t last_id = 0) : last_id_(last_id) {}
  MeasurementLog(const MeasurementLog&) = delete;
  MeasurementLog& operator=(const MeasurementLog&) = delete;

  // Sanitises and appends a measurement, evicting the oldest beyond capacity.
  std::uint32_t record(const nlohmann::json& value);
  // Remembers when the result behind measurement `id` was obtained.
  void register_delivery(std::uint32_t id, Instant result_instant);
  // Adds "delivery_ms" (result instant to `now`) to a pending measurement.
  void report_delivery(std::uint32_t ticket, Instant now);
  // The diagnostic report text.
  std::string report() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint32_t, nlohmann::json>> entries_;
  std::map<std::uint32_t, Instant> pending_;
  std::uint32_t last_id_;
};

}  // namespace vocette
