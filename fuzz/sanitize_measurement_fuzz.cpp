// SPDX-License-Identifier: GPL-3.0-or-later
// sanitize_measurement over any JSON value: from JSON text, or from CBOR, which also
// carries NaN, infinities, negative zero, binary and 64-bit integers.
#include <cmath>
#include <set>
#include <string>

#include "diagnostics/bounded_json.h"
#include "diagnostics/diagnostics.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

const std::set<std::string> kNumeric = {
    "audio_ms",        "endpoint_ms", "queue_ms",     "initialization_ms",       "load_ms",
    "mel_ms",          "encode_ms",   "decode_ms",    "batch_decode_ms",         "sample_ms",
    "inference_ms",    "delivery_ms", "peak_rss_mib", "state_initialization_ms", "state_release_ms",
    "prompt_decode_ms"};
const std::set<std::string> kEnumerated = {"endpoint_reason", "phase",  "kind",   "backend",
                                           "model",           "status", "engine", "fallback"};

void check(const json& input) {
  const json m = vocette::sanitize_measurement(input);
  FUZZ_REQUIRE(m.is_object());
  if (!input.is_object()) FUZZ_REQUIRE(m.empty());
  for (const auto& [key, value] : m.items()) {
    FUZZ_REQUIRE(input.contains(key));
    if (kNumeric.contains(key)) {
      FUZZ_REQUIRE(value.is_number_float());
      const double d = value.get<double>();
      FUZZ_REQUIRE(std::isfinite(d) && d >= 0.0 && d <= vocette::kMaxMeasurementValue);
    } else if (kEnumerated.contains(key)) {
      FUZZ_REQUIRE(value.is_string() && value == input.at(key));
    } else {
      FUZZ_REQUIRE(key == "threads");
      FUZZ_REQUIRE(value.is_number_unsigned());
      FUZZ_REQUIRE(value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 256);
    }
  }
  // A sanitised measurement is its own sanitisation, and survives the report layout.
  FUZZ_REQUIRE(vocette::sanitize_measurement(m) == m);
  const std::string report = vocette::write_report(json::array({m}));
  auto validated = vocette::validate_report(report);
  FUZZ_REQUIRE(validated.has_value() && *validated == report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view rest = vocette::fuzz::as_text(data + 1, size - 1);
  if (mode & 1) {
    json value;
    try {
      // Even without exceptions the CBOR reader throws on a huge declared array size.
      value = json::from_cbor(rest.begin(), rest.end(), /*strict=*/true,
                              /*allow_exceptions=*/false);
    } catch (const json::exception&) {
      return 0;
    }
    if (!value.is_discarded()) check(value);
  } else if (auto value = vocette::parse_bounded_json(rest)) {
    check(*value);
  }
  return 0;
}
