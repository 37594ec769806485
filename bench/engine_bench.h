// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine benches (bench_whisper, bench_parakeet) share: a clock, their option
// lists, the audio they feed, and the CPU against the GPU back end.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "worker_client/recognizer.h"
#include "worker_client/transport.h"

namespace vocette::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "2,4,8" → {"2", "4", "8"}
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// A 440 Hz tone: loud enough to be decoded; what it says does not matter.
inline std::vector<std::int16_t> tone(double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  }
  return samples;
}

inline std::vector<std::uint8_t> bytes_of(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The middle value, or the mean of the two middle ones, as the tuning takes it.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A worker started on a model and answered its ready line: the process, that line and
// how long it took; nullopt (said on stderr) when it did not start.
struct ReadyWorker {
  WorkerProcess process;
  nlohmann::json ready;
  double ready_ms = 0;
};

inline std::optional<ReadyWorker> start_ready_worker(const std::string& executable,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds limit) {
  const auto spawned_at = Clock::now();
  auto worker = spawn_worker(executable, args, limit);
  if (!worker) return std::nullopt;
  auto ready = exchange(*worker, {}, CancelFlag());
  const double ready_ms = ms_since(spawned_at);
  if (!ready || ready->value("status", "") != "ready") {
    std::fprintf(stderr, "the worker did not start\n");
    return std::nullopt;
  }
  return ReadyWorker{std::move(*worker), std::move(*ready), ready_ms};
}

// Without a real GPU the Vulkan back end runs on Mesa's lavapipe, which ggml lists only
// when GGML_VK_VISIBLE_DEVICES names it; its compiled shaders go to the build's cache.
// Variables already set are left as they are.
inline void gpu_or_lavapipe() {
  setenv("GGML_VK_VISIBLE_DEVICES", "0", 0);
  setenv("MESA_SHADER_CACHE_DIR", VOCETTE_SHADER_CACHE_DIR, 0);
}

// The CPU against the GPU back end, timed as the daemon's tuning times them: a resident
// recognizer whose first recognition starts its worker (the cold run), then warm runs,
// each the wall time of `recognize`, judged by their median.
inline void compare_backends(const std::string& worker, const std::string& model, int threads,
                             double seconds) {
  const auto audio = bytes_of(tone(seconds));
  for (const char* backend : {"cpu", "gpu"}) {
    auto r = build_recognizer(
        {model, "en", backend, static_cast<std::uint32_t>(threads), 5, false, false}, worker);
    if (!r) return;
    std::vector<double> warm;
    double cold = 0, start_ms = 0;
    std::string ran_on, failure;
    for (int i = 0; i <= 3 && failure.empty(); ++i) {
      const auto began = Clock::now();
      auto text = r->recognize(audio, CancelFlag());
      const double wall = ms_since(began);
      if (!text) {
        failure = text.error().text();
        break;
      }
      if (i > 0) {
        warm.push_back(wall);
        continue;
      }
      cold = wall;
      start_ms = r->last_metrics().value("load_ms", 0.0);
      ran_on = r->last_metrics().value("backend", "?");
    }
    if (!failure.empty()) {
      std::printf("%s, %d threads, %.0f s utterance: failed after %zu runs: %s\n", backend, threads,
                  seconds, warm.size() + (ran_on.empty() ? 0 : 1), failure.c_str());
      continue;
    }
    std::printf(
        "%s (ran on %s), %d threads, %.0f s utterance: worker ready after %.0f ms, "
        "cold run %.0f ms, warm median %.1f ms\n",
        backend, ran_on.c_str(), threads, seconds, start_ms, cold, median(warm));
  }
}

}  // namespace vocette::bench
