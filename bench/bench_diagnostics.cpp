// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the diagnostics paths: recording a measurement, writing the full
// report that GetDiagnostics returns, and the exporter's validation of it.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "diagnostics/diagnostics.h"

namespace {

using nlohmann::json;

// A measurement holding every key of the schema, plus members that get dropped.
json full_measurement(int i) {
  // Only audio_ms depends on i, so records differ in that one value: i = 0 gives 1520 and i = 99
  // gives 1619.0495. The fractional step keeps most of them from being whole numbers.
  return json{{"audio_ms", 1520 + i * 1.0005},
              {"endpoint_ms", 812.25},
              {"queue_ms", 3.5},
              {"initialization_ms", 40.125},
              {"load_ms", 230.5},
              {"mel_ms", 12.75},
              {"encode_ms", 410.0625},
              {"decode_ms", 95.3},
              {"batch_decode_ms", 20.1},
              {"sample_ms", 4.4},
              {"inference_ms", 531.9},
              {"delivery_ms", 48.25},
              {"peak_rss_mib", 612.5},
              {"state_initialization_ms", 7.7},
              {"state_release_ms", 0.3},
              {"prompt_decode_ms", 2.2},
              {"endpoint_reason", "silence"},
              {"phase", "warm"},
              {"kind", "final"},
              {"backend", "gpu"},
              {"model", "base"},
              {"status", "success"},
              {"engine", "resident"},
              {"fallback", "gpu_failed"},
              {"threads", 8},
              {"text", "the quick brown fox"},
              {"metrics", {{"extra", 1}}}};
}

// Each benchmark that needs a log calls this before its timing loop, so the 100 records are built
// and stored off the clock.
void fill(vocette::MeasurementLog& log) {
  for (int i = 0; i < 100; ++i) log.record(full_measurement(i));
}

void BM_ReportFullLog(benchmark::State& state) {
  vocette::MeasurementLog log;
  fill(log);
  for (auto _ : state) {
    // The log is not changed inside the loop, so every pass writes a report of the same 100
    // recorded measurements.
    std::string text = log.report();
    benchmark::DoNotOptimize(text);
    // A plain assignment, not a sum: the counter ends as the size of one report, however many
    // iterations run.
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_ReportFullLog);

void BM_ValidateFullReport(benchmark::State& state) {
  vocette::MeasurementLog log;
  fill(log);
  // Written once, outside the loop, so the timing covers validation and not the writing of the
  // report.
  const std::string report = log.report();
  for (auto _ : state) {
    auto rebuilt = vocette::validate_report(report);
    benchmark::DoNotOptimize(rebuilt);
  }
}
BENCHMARK(BM_ValidateFullReport);

void BM_RecordIntoFullLog(benchmark::State& state) {
  vocette::MeasurementLog log;
  fill(log);
  const json m = full_measurement(1);
  for (auto _ : state) {
    // The log is kept across iterations, so each call records on top of the initial 100 and all
    // earlier passes.
    std::uint32_t id = log.record(m);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RecordIntoFullLog);

void BM_SanitizeMeasurement(benchmark::State& state) {
  // Built once, so constructing the input is not timed; destroying each result s is.
  const json m = full_measurement(1);
  for (auto _ : state) {
    json s = vocette::sanitize_measurement(m);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SanitizeMeasurement);

}  // namespace
