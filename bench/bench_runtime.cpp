// SPDX-License-Identifier: GPL-3.0-or-later
// What the recognition runtime adds to a final: from deliver_capture_event(Segment) on
// the calling thread to the Result read from the event channel, against a bare
// transport exchange of the same 3 s utterance with the same instantly answering worker.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "benchmark_fixtures.h"
#include "runtime/recognition_runtime.h"
#include "scratch_dir.h"
#include "worker_client/transport.h"

namespace {

using namespace std::chrono_literals;
using namespace vocette;

// Audio runs at 32,000 bytes a second here, so 3 s × 32,000 = 96,000 bytes.
constexpr std::size_t kUtteranceBytes = 96'000;  // 3 s

// Gathers one time per iteration and publishes the percentiles when it goes out of scope, so a
// benchmark that returns early still reports the samples it took. It keeps a reference to the
// state, which has to outlive it.
class Durations {
 public:
  explicit Durations(benchmark::State& state) : state_(state) {}
  void add(MonotonicClock::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  ~Durations() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // For an even count this is the upper of the two middle samples: with 4 samples it takes index
    // 2, the third smallest.
    state_.counters["median_us"] = samples_[samples_.size() / 2];
    // Integer arithmetic rounds the index down and keeps it in range: 200 samples give 199 * 99 /
    // 100 = 197, a single sample gives 0.
    state_.counters["p99_us"] = samples_[(samples_.size() - 1) * 99 / 100];
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

// A worker, its model file and recordings, made once for the whole run.
struct Setup {
  // Has to stay the first member: the paths below are initialised from it, and members are
  // initialised in declaration order.
  test::ScratchDir dir{"vocette-bench-runtime"};
  std::filesystem::path model = dir.path() / "models" / "ggml-base.bin";
  std::filesystem::path vad = dir.path() / "vad.bin";
  std::filesystem::path benchmark = dir.path() / "benchmark";
  bool ok = false;

  Setup() {
    std::filesystem::create_directories(model.parent_path());
    // Over 999,999 bytes, as an installed model is.
    std::ofstream(model) << "__END__\n" << std::string(1'000'000, '#');
    std::ofstream(vad) << "";
    ok = test::make_benchmark_fixtures(benchmark).has_value();
  }
};

// Built on the first call and kept until the program exits, so both benchmarks share one directory
// and one set of recordings.
Setup& setup() {
  static Setup s;
  return s;
}

const AudioBytes& utterance() {
  static const AudioBytes audio = [] {
    AudioBytes a(kUtteranceBytes);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 31);
    return a;
  }();
  return audio;
}

void BM_RuntimeFinal(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("could not make the recordings");
  RuntimeConfig config{TEST_WORKER_PATH, s.vad.string(), s.benchmark};
  RuntimeOptions options;
  options.cache_path = s.dir.path() / "performance.json";
  options.model_directories = ModelDirectories{s.dir.path() / "none", s.model.parent_path()};
  auto created = RecognitionRuntime::create(config, options);
  if (!created) return state.SkipWithError(created.error().c_str());
  auto& runtime = *created->runtime;
  auto& events = created->events;

  SessionSettings settings;
  settings.recognition_backend = "cpu";
  settings.recognition_threads = 1;
  settings.language = "en";
  // The same generation number goes with the session, every segment and every settle_final below.
  const Generation g = runtime.begin_generation(true, false);
  runtime.start_session(g, settings);
  // Other events are read and dropped until capture is ready. The 30 s limit applies to each
  // receive, not to the whole wait.
  for (;;) {
    auto e = events.receive(30s);
    if (!e || e->is<RuntimeEvent::PhraseFailed>()) return state.SkipWithError("no session");
    if (e->is<RuntimeEvent::CaptureReady>()) break;
  }

  Durations durations(state);
  for (auto _ : state) {
    const auto start = MonotonicClock::now();
    runtime.deliver_capture_event(
        g, CaptureEvent::Segment{utterance(), EndpointReason::Silence, 800.0});
    // Events that come before the Result are skipped, and their handling counts towards the
    // sample.
    for (;;) {
      auto e = events.receive(30s);
      if (!e) return state.SkipWithError("no result");
      if (e->is<RuntimeEvent::Result>()) break;
    }
    durations.add(MonotonicClock::now() - start);
    // Settled after the sample is taken, so this call is in the framework's time per iteration but
    // not in the percentiles.
    runtime.settle_final(g);
  }
  runtime.shutdown();
}
BENCHMARK(BM_RuntimeFinal)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_BareExchange(benchmark::State& state) {
  Setup& s = setup();
  auto worker = spawn_worker(TEST_WORKER_PATH, {s.model.string(), "en", "1", "cpu", "5"}, 30s);
  if (!worker) return state.SkipWithError("no worker");
  const CancelFlag cancel;
  // An empty request collects the worker's ready line, which would otherwise be taken for the
  // answer to the first real request.
  if (!exchange(*worker, {}, cancel)) return state.SkipWithError("no ready line");
  // Framed once, ahead of the loop, so the samples hold the exchange alone.
  const auto request = frame_request(utterance());

  Durations durations(state);
  for (auto _ : state) {
    const auto start = MonotonicClock::now();
    auto answer = exchange(*worker, request, cancel);
    if (!answer) return state.SkipWithError("exchange failed");
    durations.add(MonotonicClock::now() - start);
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
