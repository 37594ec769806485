// SPDX-License-Identifier: GPL-3.0-or-later
// The request loop of a ggml engine's worker (Whisper, Parakeet): each decode runs in the
// background so that a cancel aborts it, an exception of the back end becomes an error
// answer, and the answer carries the engine's own timings beside the common figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "background_job.h"
#include "gpu_backend.h"
#include "pipe_io.h"
#include "recognition_serving.h"

namespace vocette::reference {

//   transcribe: (samples, abort) -> std::expected<Transcript, std::string>; a Transcript
//               has `text` and `timings`
//   timing_fields: (const timings&) -> json of the engine's own figures
//   metrics: (json figures) -> the answer's "metrics"
template <class Transcript, class Transcribe, class TimingFields, class Metrics>
int serve_engine(const BackendChoice& backend, Transcribe&& transcribe,
                 TimingFields&& timing_fields, Metrics&& metrics) {
  using Clock = std::chrono::steady_clock;
  BackgroundJob<std::expected<Transcript, std::string>> job;
  bool first = true;
  return serve([&](const std::vector<std::uint8_t>& payload) -> nlohmann::json {
    if (auto refused = malformed_recognition_request(payload)) return *refused;
    const auto began = Clock::now();
    auto result = job.run(
        [&transcribe, &backend, samples = samples_of(payload)](const std::atomic<bool>& abort) {
          return guard_engine_call(backend, [&] { return transcribe(samples, abort); });
        },
        cancel_requested);
    if (!result) return {{"status", "cancelled"}};
    if (!*result) return error_line(result->error());
    nlohmann::json figures = timing_fields((*result)->timings);
    figures["audio_ms"] = audio_ms(payload);
    figures["inference_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    figures["phase"] = first ? "cold" : "warm";
    first = false;
    return {
        {"metrics", metrics(std::move(figures))}, {"status", "success"}, {"text", (*result)->text}};
  });
}

}  // namespace vocette::reference
