// SPDX-License-Identifier: GPL-3.0-or-later
// The Parakeet TDT engine's figures on the real 0.6B v3 shape, generated (zero weights cost
// what real weights cost in the encoder; every frame decodes to blank, as the frames
// between words do): load time, spectrogram, encode and decode time and real-time factor
// for 2, 5 and 12 s utterances, for several thread counts and for f16 against q8_0
// weights; the first call at a new utterance length, which rebuilds the engine's encoder
// graph; the worker's ready time (load and warm-up) and peak memory; and the CPU against
// the GPU back end as the tuning times them (on Mesa's lavapipe without a GPU).
//
// Usage: bench_parakeet [--threads 2,4,8] [--types f16,q8_0]
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine_bench.h"
#include "ggml_model.h"
#include "parakeet_recognition.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "worker_client/recognizer.h"
#include "worker_client/transport.h"

namespace {

namespace fs = std::filesystem;
using vocette::bench::bytes_of;
using vocette::bench::Clock;
using vocette::bench::ms_since;
using vocette::bench::split;
using vocette::bench::tone;
using namespace std::chrono_literals;
using vocette::reference::ParakeetRecognizer;
using vocette::reference::ParakeetTimings;

struct Run {
  double first_ms = 0;  // the first call at this length
  double wall_ms = 1e300;
  ParakeetTimings timings;
};

// The first call at this length, then the best of `reps`.
Run measure(ParakeetRecognizer& r, const std::vector<std::int16_t>& audio, int reps) {
  std::atomic<bool> no_abort{false};
  Run best;
  for (int i = 0; i <= reps; ++i) {
    const auto start = Clock::now();
    auto out = r.transcribe(audio, no_abort);
    const double wall = ms_since(start);
    if (!out) {
      std::fprintf(stderr, "transcribe failed: %s\n", out.error().c_str());
      return best;
    }
    if (i == 0) best.first_ms = wall;
    if (i > 0 && wall < best.wall_ms) {
      best.wall_ms = wall;
      best.timings = out->timings;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> thread_counts = {2, 4, 8};
  std::vector<std::string> types = {"q8_0", "f16"};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0) {
      thread_counts.clear();
      for (const auto& t : split(argv[++i])) thread_counts.push_back(std::stoi(t));
    }
    if (std::strcmp(argv[i], "--types") == 0) types = split(argv[++i]);
  }
  vocette::bench::gpu_or_lavapipe();
  vocette::test::ScratchDir dir("vocette-bench-parakeet");
  const double lengths[] = {2.0, 5.0, 12.0};

  for (const auto& type : types) {
    const fs::path model = dir.path() / ("parakeet-" + type + ".bin");
    const auto made_at = Clock::now();
    auto made = vocette::test::run_tool({"/usr/bin/python3", GGML_MODEL_SCRIPT, "--kind",
                                         "parakeet", "--shape", "real", "--weight-type", type,
                                         "--out", model.string()});
    if (!made) {
      std::fprintf(stderr, "cannot make the %s model: %s\n", type.c_str(), made.error().c_str());
      return 1;
    }
    const auto check_at = Clock::now();
    auto info =
        vocette::inspect_ggml_model(model.string(), vocette::GgmlModelKind::ParakeetRecognition);
    const double check_ms = ms_since(check_at);
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().c_str());
      return 1;
    }
    std::printf("== parakeet-tdt-0.6b-v3 %s: %.0f MB, generated in %.1f s, checked in %.0f ms\n",
                type.c_str(), static_cast<double>(info->file_bytes) / 1e6,
                ms_since(made_at) / 1000.0, check_ms);
    std::printf("%-7s %-6s %9s %9s %9s %9s %9s %9s %7s\n", "threads", "audio", "load_ms", "mel_ms",
                "encode_ms", "decode_ms", "first_ms", "total_ms", "RTF");

    int best_threads = 0;
    double best_total = 1e300;
    for (const int threads : thread_counts) {
      const auto load_start = Clock::now();
      auto r = ParakeetRecognizer::load(model.string(), {.threads = threads, .gpu = false});
      const double load_ms = ms_since(load_start);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
      double total = 0;
      for (const double seconds : lengths) {
        const Run run = measure(*r, tone(seconds), 2);
        total += run.wall_ms;
        std::printf("%-7d %-6.0f %9.0f %9.1f %9.1f %9.1f %9.1f %9.1f %7.3f\n", threads, seconds,
                    load_ms, run.timings.mel_ms, run.timings.encode_ms, run.timings.decode_ms,
                    run.first_ms, run.wall_ms, run.wall_ms / (seconds * 1000.0));
      }
      if (total < best_total) {
        best_total = total;
        best_threads = threads;
      }
    }
    std::printf("fastest thread count (what tuning would pick among these): %d\n", best_threads);

    // The worker: ready line (load and warm-up) and peak memory over the three lengths.
    auto started = vocette::bench::start_ready_worker(
        PARAKEET_WORKER_PATH, {model.string(), "en", std::to_string(best_threads), "cpu", "5"},
        300s);
    if (!started) return 1;
    auto* worker = &started->process;
    const double ready_ms = started->ready_ms;
    const auto& rm = started->ready["metrics"];
    double peak = 0;
    double first_inference = 0;
    for (const double seconds : lengths) {
      auto answer = vocette::exchange(*worker, vocette::frame_request(bytes_of(tone(seconds))),
                                      vocette::CancelFlag());
      if (!answer) return 1;
      const auto& m = (*answer)["metrics"];
      if (seconds == lengths[0]) first_inference = m.value("inference_ms", 0.0);
      peak = std::max(peak, m.value("peak_rss_mib", 0.0));
    }
    std::printf(
        "worker (%d threads): ready after %.0f ms (load %.0f ms, warm-up %.0f ms); first "
        "utterance (2 s) %.0f ms; peak memory %.0f MiB\n",
        best_threads, ready_ms, rm.value("load_ms", 0.0), rm.value("warm_up_ms", 0.0),
        first_inference, peak);
    vocette::bench::compare_backends(PARAKEET_WORKER_PATH, model.string(), best_threads, 5.0);
    std::printf("\n");
  }
  return 0;
}
