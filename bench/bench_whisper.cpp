// SPDX-License-Identifier: GPL-3.0-or-later
// The Whisper engine's figures on real-shaped generated models (tiny, base, small: the real
// tensor shapes with zero weights, which cost what real weights cost): load time, encode
// and decode time and real-time factor for 2, 5 and 12 s utterances with the whole 30 s
// audio window and with the window shortened to the utterance, for several thread counts
// (the fastest is what the daemon's tuning would pick among them); the worker's peak
// memory; the worker's protocol overhead against calling the engine in-process; and the
// CPU against the GPU back end as the tuning times them (compare_backends; on Mesa's
// lavapipe without a GPU, far slower than the CPU back end: the point is that both run).
//
// Usage: bench_whisper [--shapes tiny,base,small] [--threads 2,4,8]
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
#include "run_tool.h"
#include "scratch_dir.h"
#include "whisper_recognition.h"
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

// About as many words as a person says in 12 s; every utterance decodes all of them.
constexpr const char* kScript =
    "this is a dictated sentence of the kind people say to their computers every day "
    "with a few more words at the end";

struct Run {
  double wall_ms = 1e300;
  vocette::reference::WhisperTimings timings;
};

// Best of `reps` after one unmeasured call.
Run measure(vocette::reference::WhisperRecognizer& r, const std::vector<std::int16_t>& audio,
            bool shorten, int reps) {
  std::atomic<bool> no_abort{false};
  Run best;
  for (int i = 0; i <= reps; ++i) {
    const auto start = Clock::now();
    auto out = r.transcribe(audio, no_abort, shorten);
    const double wall = ms_since(start);
    if (!out) {
      std::fprintf(stderr, "transcribe failed: %s\n", out.error().c_str());
      return best;
    }
    if (i > 0 && wall < best.wall_ms) best = {wall, out->timings};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Figures appear as they are measured, also into a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> shapes = {"tiny", "base", "small"};
  std::vector<int> thread_counts = {2, 4, 8};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--shapes") == 0) shapes = split(argv[++i]);
    if (std::strcmp(argv[i], "--threads") == 0) {
      thread_counts.clear();
      for (const auto& t : split(argv[++i])) thread_counts.push_back(std::stoi(t));
    }
  }
  vocette::bench::gpu_or_lavapipe();
  vocette::test::ScratchDir dir("vocette-bench-whisper");
  const double lengths[] = {2.0, 5.0, 12.0};

  for (const auto& shape : shapes) {
    const fs::path model = dir.path() / ("ggml-" + shape + ".bin");
    const auto made_at = Clock::now();
    auto made = vocette::test::run_tool({"/usr/bin/python3", GGML_MODEL_SCRIPT, "--shape", shape,
                                         "--transcript", kScript, "--out", model.string()});
    if (!made) {
      std::fprintf(stderr, "cannot make the %s model: %s\n", shape.c_str(), made.error().c_str());
      return 1;
    }
    auto info = vocette::inspect_ggml_model(model.string());
    if (!info) {
      std::fprintf(stderr, "%s\n", info.error().c_str());
      return 1;
    }
    std::printf("== %s: %.0f MB, generated in %.1f s\n", shape.c_str(),
                static_cast<double>(info->file_bytes) / 1e6, ms_since(made_at) / 1000.0);
    std::printf("%-7s %-6s %-5s %9s %9s %9s %11s %9s %7s\n", "threads", "audio", "ctx", "load_ms",
                "mel_ms", "encode_ms", "decode/tok", "total_ms", "RTF");

    int best_threads = 0;
    double best_total = 1e300;
    for (const int threads : thread_counts) {
      vocette::reference::WhisperOptions options;
      options.language = "en";
      options.threads = threads;
      const auto load_start = Clock::now();
      auto r = vocette::reference::WhisperRecognizer::load(model.string(), options, false);
      const double load_ms = ms_since(load_start);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
      double total = 0;
      for (const double seconds : lengths) {
        const auto audio = tone(seconds);
        for (const bool shorten : {false, true}) {
          const Run run = measure(*r, audio, shorten, 2);
          if (shorten) total += run.wall_ms;
          std::printf("%-7d %-6.0f %-5d %9.0f %9.1f %9.1f %11.2f %9.1f %7.3f\n", threads, seconds,
                      run.timings.audio_context, load_ms, run.timings.mel_ms, run.timings.encode_ms,
                      run.timings.decode_ms + run.timings.batch_decode_ms, run.wall_ms,
                      run.wall_ms / (seconds * 1000.0));
        }
      }
      if (total < best_total) {
        best_total = total;
        best_threads = threads;
      }
    }
    std::printf("fastest thread count (what tuning would pick among these): %d\n", best_threads);

    // The worker: ready line, peak memory, and the round trip against the in-process call.
    const auto audio = tone(5.0);
    vocette::reference::WhisperOptions options;
    options.language = "en";
    options.threads = best_threads;
    auto in_process = vocette::reference::WhisperRecognizer::load(model.string(), options, false);
    const double direct_ms = in_process ? measure(*in_process, audio, true, 3).wall_ms : 0.0;
    in_process = std::unexpected(std::string());  // its memory is not the worker's

    auto started = vocette::bench::start_ready_worker(
        REFERENCE_WORKER_PATH, {model.string(), "en", std::to_string(best_threads), "cpu", "5"},
        120s);
    if (!started) return 1;
    auto* worker = &started->process;
    const double ready_ms = started->ready_ms;
    const auto request = vocette::frame_request(bytes_of(audio));
    double round_trip = 1e300;
    double inside = 0;
    double peak = 0;
    for (int i = 0; i <= 3; ++i) {
      const auto start = Clock::now();
      auto answer = vocette::exchange(*worker, request, vocette::CancelFlag());
      const double wall = ms_since(start);
      if (!answer) return 1;
      const auto& m = (*answer)["metrics"];
      peak = std::max(peak, m.value("peak_rss_mib", 0.0));
      if (i > 0 && wall < round_trip) {
        round_trip = wall;
        inside = m.value("inference_ms", 0.0);
      }
    }
    // The 12 s utterance with the whole window: the most memory a request takes.
    auto long_answer = vocette::exchange(*worker, vocette::frame_request(bytes_of(tone(12.0))),
                                         vocette::CancelFlag());
    if (long_answer) peak = std::max(peak, (*long_answer)["metrics"].value("peak_rss_mib", 0.0));
    std::printf(
        "worker (%d threads): ready after %.0f ms, peak memory %.0f MiB; 5 s utterance: round "
        "trip %.1f ms, in the worker %.1f ms, in-process %.1f ms: protocol overhead %.2f ms "
        "(%.2f ms against in-process)\n",
        best_threads, ready_ms, peak, round_trip, inside, direct_ms, round_trip - inside,
        round_trip - direct_ms);
    vocette::bench::compare_backends(REFERENCE_WORKER_PATH, model.string(), best_threads, 5.0);
    std::printf("\n");
  }
  return 0;
}
