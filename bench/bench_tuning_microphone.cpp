// SPDX-License-Identifier: GPL-3.0-or-later
// Does an open microphone skew the quick tuning pass? The microphone now opens at the
// press, so a cold session measures the machine while the capture runs and its speech
// detector classifies every 32 ms. This program runs the quick pass of an installed
// prefix's worker on its benchmark recordings, alternately with nothing else running and
// with a capture of a headless PipeWire microphone open (speech playing into it, the
// prefix's detector on every frame), and prints each pass's choice and timings.
//
// usage: bench_tuning_microphone --prefix DIR [--repetitions N] [--control]
// (--control: the capture alone for 10 s after each pass, for what it cuts unhindered)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "pipewire_harness.h"
#include "speech_fixture.h"
#include "tuning/select_backend.h"
#include "worker_client/speech_detector.h"

namespace {

using namespace vocette;
namespace fs = std::filesystem;

struct Pass {
  BackendSelection choice;
  std::map<unsigned, double> inference_ms;  // per thread count, the mean of its runs
};

std::expected<Pass, std::string> quick_pass(const fs::path& prefix, const fs::path& cache) {
  fs::remove(cache);
  TuningState::Options options;
  options.fixture_dir = prefix / "share/brenvik-whisper-framework/benchmark";
  options.worker_path = (prefix / "libexec/brenvik-whisper-worker").string();
  options.cache_path = cache;
  TuningState tuning(options);
  SelectionRequest request{
      .config = {.model_path =
                     (prefix / "share/brenvik-whisper-framework/models/ggml-base.bin").string(),
                 .language = "en",
                 .backend = "auto",
                 .threads = 0,
                 .candidate_count = 5,
                 .no_fallback = false,
                 .no_flash_attention = false},
      .cancel = CancelFlag(),
      .full_tuning_pending = false,
      .tuning_generation = 0,
      .budget = kQuickMeasurementBudget,
      .slot = nullptr,
      .on_tuning_started = {}};
  auto chosen = tuning.select_backend(request);
  if (!chosen) return std::unexpected(chosen.error().text());
  Pass pass{*chosen, {}};
  std::map<unsigned, std::vector<double>> runs;
  for (const auto& m : tuning.pass_measurements()) {
    if (m.contains("threads") && m.contains("inference_ms") && m["inference_ms"].is_number())
      runs[m["threads"].get<unsigned>()].push_back(m["inference_ms"].get<double>());
  }
  for (auto& [threads, values] : runs) {
    double sum = 0;
    for (double v : values) sum += v;
    pass.inference_ms[threads] = sum / static_cast<double>(values.size());
  }
  return pass;
}

void print(const char* label, const Pass& pass) {
  std::printf("  %-16s %s, %u threads |", label, pass.choice.backend.c_str(), pass.choice.threads);
  for (const auto& [threads, ms] : pass.inference_ms) std::printf(" %u: %.1f ms", threads, ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path prefix;
  int repetitions = 3;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--prefix" && i + 1 < argc) {
      prefix = fs::absolute(argv[++i]);
    } else if (arg == "--control") {
      control = true;
    } else if (arg == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr,
                   "usage: bench_tuning_microphone --prefix DIR [--repetitions N] [--control]\n");
      return 2;
    }
  }
  if (prefix.empty()) {
    std::fprintf(stderr, "bench_tuning_microphone: --prefix is required\n");
    return 1;
  }
  if (auto reason = test::PipeWireHarness::unavailable_reason()) {
    std::printf("bench_tuning_microphone skipped: %s\n", reason->c_str());
    return 0;
  }
  if (auto reason = test::speech_unavailable_reason()) {
    std::printf("bench_tuning_microphone skipped: %s\n", reason->c_str());
    return 0;
  }
  auto harness = test::PipeWireHarness::start();
  if (!harness) {
    std::fprintf(stderr, "bench_tuning_microphone: %s\n", harness.error().c_str());
    return 1;
  }
  const fs::path wav = (*harness)->scratch_dir() / "talk.wav";
  if (auto made = test::make_padded_speech_wav(
          wav, "Please send me the quarterly report before the meeting on Friday.", 0.3, 0.7);
      !made) {
    std::fprintf(stderr, "bench_tuning_microphone: %s\n", made.error().c_str());
    return 1;
  }
  const fs::path cache = (*harness)->scratch_dir() / "performance.json";
  auto factory = make_gst_capture_factory();

  std::printf("quick tuning pass (10 s budget) of %s, mean inference per thread count:\n",
              prefix.c_str());
  for (int r = 0; r < repetitions; ++r) {
    auto idle = quick_pass(prefix, cache);
    if (!idle) return std::fprintf(stderr, "idle pass: %s\n", idle.error().c_str()), 1;
    print("microphone shut", *idle);

    auto detector = start_speech_detector(
        (prefix / "libexec/brenvik-whisper-worker").string(),
        (prefix / "share/brenvik-whisper-framework/models/ggml-silero-v6.2.0.bin").string(),
        CancelFlag());
    if (!detector)
      return std::fprintf(stderr, "detector: %s\n", detector.error().text().c_str()), 1;
    std::atomic<int> segments = 0, levels = 0;
    std::mutex failure_mutex;
    std::string failure;
    auto capture =
        factory->open(CaptureConfig{}, std::move(detector->detector), [&](CaptureEvent event) {
          if (event.is<CaptureEvent::Segment>()) ++segments;
          if (event.is<CaptureEvent::Level>()) ++levels;
          if (auto* f = event.get_if<CaptureEvent::Failed>()) {
            std::lock_guard lock(failure_mutex);
            failure = f->message;
          }
        });
    if (!capture) return std::fprintf(stderr, "capture: %s\n", capture.error().c_str()), 1;
    std::atomic<bool> talking = true;
    std::thread talker([&] {
      while (talking) (void)(*harness)->play(wav);
    });
    auto open = quick_pass(prefix, cache);
    if (control) {
      // The capture alone for as long again: what it cuts without a pass beside it.
      const int during = segments.exchange(0);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      std::printf("  (capture alone for 10 s: %d utterances; during the pass: %d)\n",
                  segments.load(), during);
    }
    talking = false;
    talker.join();
    (*capture)->stop(false);
    if (!open)
      return std::fprintf(stderr, "pass with the microphone: %s\n", open.error().c_str()), 1;
    print("microphone open", *open);
    std::printf("  (meanwhile %d utterances cut, %d levels%s%s)\n", segments.load(), levels.load(),
                failure.empty() ? "" : ", capture failed: ", failure.c_str());
  }
  return 0;
}
