// SPDX-License-Identifier: GPL-3.0-or-later
// validate_report over arbitrary bytes: what it accepts it rebuilds into a report that
// it accepts again unchanged.
#include <cstring>

#include "diagnostics/bounded_json.h"
#include "diagnostics/diagnostics.h"
#include "fuzz_support.h"

// Each input ends either in a refusal with one of four fixed messages, or in a rebuilt report that
// is checked for size, encoding and stability before its measurements are parsed and checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vocette::fuzz::as_text(data, size);
  auto report = vocette::validate_report(bytes);
  if (!report) {
    const std::string& e = report.error();
    FUZZ_REQUIRE(e == vocette::kReportTooLarge || e == vocette::kReportInvalid ||
                 e == vocette::kReportUnsupported || e == vocette::kReportInvalidMeasurements);
    return 0;
  }
  // This looks at the raw input, not the rebuilt report: bytes holding a NUL must have been
  // refused.
  FUZZ_REQUIRE(std::memchr(bytes.data(), 0, bytes.size()) == nullptr);
  FUZZ_REQUIRE(report->size() <= vocette::kMaxReportBytes);
  FUZZ_REQUIRE(vocette::fuzz::valid_utf8(*report));
  auto again = vocette::validate_report(*report);
  FUZZ_REQUIRE(again.has_value() && *again == *report);
  auto parsed = vocette::parse_bounded_json(*report);
  // The object holds "measurements" and one other member, so further keys must not reach the
  // rebuilt report.
  FUZZ_REQUIRE(parsed && parsed->size() == 2);
  for (const auto& m : parsed->at("measurements"))
    FUZZ_REQUIRE(vocette::sanitize_measurement(m) == m);
  return 0;
}
