// SPDX-License-Identifier: GPL-3.0-or-later
#include "diagnostics.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "bounded_json.h"

namespace vocette {
namespace {

using nlohmann::json;

// Reduces measurements to a fixed schema, keeps the latest ones in memory and writes or rebuilds
// the report text. Both the log and a received report go through sanitize_measurement, and both
// end in write_report, so they share one schema and one layout. In the log, record comes first and
// gives out an id; register_delivery ties a start instant to that id, and report_delivery turns
// the instant into a duration on the stored entry. One mutex covers the entries, the pending
// instants and the id counter.
constexpr std::array<std::string_view, 16> kNumericKeys = {
    "audio_ms",         "endpoint_ms",
    "queue_ms",         "initialization_ms",
    "load_ms",          "mel_ms",
    "encode_ms",        "decode_ms",
    "batch_decode_ms",  "sample_ms",
    "inference_ms",     "delivery_ms",
    "peak_rss_mib",     "state_initialization_ms",
    "state_release_ms", "prompt_decode_ms",
};

struct EnumeratedKey {
  std::string_view key;
  std::vector<std::string_view> words;
};

// Words are tied to their key: "cancelled" passes under "status" and "speculation" but not under
// "kind".
const std::array<EnumeratedKey, 9> kEnumeratedKeys = {{
    {"endpoint_reason", {"silence", "max-duration", "finish"}},
    {"phase", {"cold", "warm"}},
    {"kind", {"final", "partial", "benchmark"}},
    {"backend", {"cpu", "gpu", "unknown"}},
    {"model", {"tiny", "base", "small"}},
    {"status", {"success", "cancelled", "timeout", "error"}},
    {"engine", {"cli", "resident", "vad"}},
    {"fallback", {"gpu_failed"}},
    // A final recognised during its pause ("used"), or such work dropped ("cancelled").
    {"speculation", {"used", "cancelled"}},
}};

constexpr std::uint64_t kMinThreads = 1;
constexpr std::uint64_t kMaxThreads = 256;

// Three decimal places, ties to even (the default floating-point rounding
// mode makes nearbyint round half to even).
std::optional<double> sanitize_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d) || d < 0.0 || d > kMaxMeasurementValue) return std::nullopt;
  // 12.3456 becomes 12345.6, then 12346, then 12.346; the tie 0.0625 becomes 62.5, then 62, then
  // 0.062.
  return std::nearbyint(d * 1000.0) / 1000.0;
}

bool admits(const EnumeratedKey& e, const json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  for (std::string_view w : e.words)
    if (s == w) return true;
  return false;
}

// JSON integers come in two forms: parsed non-negative ones are unsigned, while those built from a
// C++ int are signed. Both are accepted, but a float such as 4.0 is not.
bool admits_threads(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n >= kMinThreads && n <= kMaxThreads;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= static_cast<std::int64_t>(kMinThreads) &&
           n <= static_cast<std::int64_t>(kMaxThreads);
  }
  return false;
}

}  // namespace

json sanitize_measurement(const json& value) {
  json result = json::object();
  if (!value.is_object()) return result;
  // Walks the schema, not the input, so unknown members are never copied. A member with an
  // unusable value is left out alone and the others stay.
  for (std::string_view key : kNumericKeys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (auto n = sanitize_number(*it)) result[std::string(key)] = *n;
  }
  for (const auto& e : kEnumeratedKeys) {
    auto it = value.find(e.key);
    if (it != value.end() && admits(e, *it)) result[std::string(e.key)] = *it;
  }
  if (auto it = value.find("threads"); it != value.end() && admits_threads(*it))
    result["threads"] = it->get<std::uint64_t>();
  return result;
}

std::string write_report(const json& measurements) {
  json report = json::object();
  report["measurements"] = measurements;
  report["schema_version"] = 1;
  // nlohmann's objects are ordered maps, so members come out in ascending
  // byte order; floats within the schema's range print in shortest
  // round-trip form with a fractional part and no exponent.
  return report.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, std::string> validate_report(std::string_view bytes) {
  // Checked before parsing, so the size limit also bounds the parser's work.
  if (bytes.size() > kMaxReportBytes) return std::unexpected(std::string(kReportTooLarge));
  std::optional<json> parsed = parse_bounded_json(bytes);
  if (!parsed) return std::unexpected(std::string(kReportInvalid));
  const json& report = *parsed;
  if (!report.is_object()) return std::unexpected(std::string(kReportUnsupported));
  auto version = report.find("schema_version");
  // The version must be an integer: 1.0 is refused just like 2.
  if (version == report.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::unexpected(std::string(kReportUnsupported));
  auto measurements = report.find("measurements");
  if (measurements == report.end() || !measurements->is_array() ||
      measurements->size() > kMeasurementLogCapacity)
    return std::unexpected(std::string(kReportInvalidMeasurements));
  json rebuilt = json::array();
  for (const json& m : *measurements) {
    // sanitize_measurement would turn a non-object into {}, so it is refused here; one such
    // element fails the whole report.
    if (!m.is_object()) return std::unexpected(std::string(kReportInvalidMeasurements));
    rebuilt.push_back(sanitize_measurement(m));
  }
  return write_report(rebuilt);
}

// Sanitises before taking the lock, so other threads wait only for the id and the append.
std::uint32_t MeasurementLog::record(const json& value) {
  json measurement = sanitize_measurement(value);
  std::lock_guard lock(mutex_);
  // Ids wrap from the largest value to 1: zero is never a ticket.
  last_id_ = last_id_ == std::numeric_limits<std::uint32_t>::max() ? 1 : last_id_ + 1;
  if (entries_.size() >= kMeasurementLogCapacity) {
    // Dropping the pending instant with its entry keeps every key of pending_ the id of a stored
    // entry, which also bounds the map.
    pending_.erase(entries_.front().first);
    entries_.pop_front();
  }
  entries_.emplace_back(last_id_, std::move(measurement));
  return last_id_;
}

// An id that was evicted or never given out is ignored. Registering an id again replaces its
// instant.
void MeasurementLog::register_delivery(std::uint32_t id, Instant result_instant) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.first == id) {
      pending_.insert_or_assign(id, result_instant);
      return;
    }
  }
}

void MeasurementLog::report_delivery(std::uint32_t ticket, Instant now) {
  std::lock_guard lock(mutex_);
  auto pending = pending_.find(ticket);
  if (pending == pending_.end()) return;
  const Instant result_instant = pending->second;
  // A ticket is used up even when the clock check below rejects it, so a repeated report changes
  // nothing unless the id is registered again.
  pending_.erase(pending);
  if (now < result_instant) return;
  for (auto& [id, measurement] : entries_) {
    if (id != ticket) continue;
    const auto elapsed = now - result_instant;
    // Whole seconds and the rest are converted apart: 1.5 s gives 1 + 500000000 / 1e9, times 1000,
    // so 1500 ms.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    const double ms =
        (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
    // A delay of more than a day comes back as an empty object, so the loop below adds nothing.
    json delivery = sanitize_measurement(json{{"delivery_ms", ms}});
    for (auto& [key, value] : delivery.items()) measurement[key] = value;
    return;
  }
}

std::string MeasurementLog::report() const {
  // Held until the text is written, so the report shows one consistent state, oldest entry first.
  std::lock_guard lock(mutex_);
  json measurements = json::array();
  for (const auto& entry : entries_) measurements.push_back(entry.second);
  return write_report(measurements);
}

}  // namespace vocette
