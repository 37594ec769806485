// SPDX-License-Identifier: GPL-3.0-or-later
// Tuning costs: the noisy copy of a recording, the hardware fingerprint that every
// selection computes, a fixture load, a session start answered from the cache, and a
// whole quick measurement pass with instant test workers (its budget is 10 s; all of
// it beyond process starts and pipe round trips is overhead of ours).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmark_fixtures.h"
#include "scratch_dir.h"
#include "tuning/fingerprint.h"
#include "tuning/fixtures.h"
#include "tuning/noisy_copy.h"
#include "tuning/select_backend.h"

namespace {

using namespace vocette;

// Builds `seconds` of 16-bit little-endian samples at 16000 per second, two bytes each, so tone(3)
// returns 96000 bytes. The peak of 8000 stays well inside the int16_t range.
std::vector<std::uint8_t> tone(std::size_t seconds) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < seconds * 16000; ++i) {
    // Going through uint16_t makes the shift below work on plain bits for negative samples too: -2
    // becomes 0xfffe and is stored as fe, ff.
    const auto v = static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(8000.0 * std::sin(i * 0.05))));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

void BM_NoisyCopy(benchmark::State& state) {
  // Built before the loop, so making the tone is not timed.
  const auto audio = tone(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(noisy_copy(audio));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.size()));
}
// The arguments are seconds of audio: 96000 and 960000 bytes per iteration.
BENCHMARK(BM_NoisyCopy)->Arg(3)->Arg(30)->Unit(benchmark::kMicrosecond);

void BM_HardwareFingerprint(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hardware_fingerprint("/usr/share/brenvik-whisper-framework/models/ggml-base.bin",
                             std::string(64, 'a'), "/usr/libexec/brenvik-whisper-worker"));
  }
}
BENCHMARK(BM_HardwareFingerprint)->Unit(benchmark::kMicrosecond);

// A scratch directory with espeak-ng recordings, their manifest and a worker control file.
class Scene {
 public:
  // Recordings are attempted only once the scratch directory exists. The temporary stream closes
  // at the end of its statement, so the control file is complete before a worker can be started on
  // it.
  Scene() {
    ok_ = root_.made() && vocette::test::make_benchmark_fixtures(fixtures()).has_value();
    if (!ok_) return;
    std::ofstream(model()) << "# instant answers\n";
  }
  bool ok() const { return ok_; }
  std::filesystem::path fixtures() const { return root_.path() / "benchmark"; }
  std::filesystem::path model() const { return root_.path() / "model.bin"; }
  std::filesystem::path cache() const {
    return root_.path() / "cache/brenvik-whisper/performance.json";
  }

 private:
  vocette::test::ScratchDir root_{"vocette-bench-tuning"};
  bool ok_ = false;
};

// Built on the first call and shared by the benchmarks below. That call is each benchmark's ok()
// check, ahead of its timed loop, so making the recordings is never measured.
Scene& scene() {
  static Scene s;
  return s;
}

void BM_LoadFixture(benchmark::State& state) {
  if (!scene().ok()) return state.SkipWithError("espeak-ng or sox missing");
  for (auto _ : state) benchmark::DoNotOptimize(load_fixture(scene().fixtures(), "en"));
}
BENCHMARK(BM_LoadFixture)->Unit(benchmark::kMicrosecond);

#ifdef TEST_WORKER_PATH
// Gives a new state over the shared scene's paths; callers check scene().ok() first. The fixed
// processor count keeps the candidates from varying with the machine.
TuningState make_state() {
  TuningState::Options options;
  options.fixture_dir = scene().fixtures();
  options.worker_path = TEST_WORKER_PATH;
  options.cache_path = scene().cache();
  options.processors = [] { return 16U; };
  return TuningState(std::move(options));
}

SelectionRequest auto_request() {
  SelectionRequest r;
  r.config.model_path = scene().model().string();
  r.config.language = "auto";
  r.config.backend = "auto";
  r.config.threads = 0;
  return r;
}

// Language "auto": both recordings, four candidates (16 processors), nine runs each.
void BM_QuickMeasurementPass(benchmark::State& state) {
  if (!scene().ok()) return state.SkipWithError("espeak-ng or sox missing");
  for (auto _ : state) {
    // Without this, an iteration could be answered from the file an earlier one left. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(scene().cache());
    auto tuning = make_state();
    auto chosen = tuning.select_backend(auto_request());
    if (!chosen || tuning.policy() != TuningPolicy::Measured)
      return state.SkipWithError("pass did not measure");
    // Overwritten on each iteration, so the report shows the last pass's count.
    state.counters["runs"] = static_cast<double>(tuning.pass_measurements().size());
  }
}
// Wall time is used because CPU time would leave out the waiting for worker processes.
BENCHMARK(BM_QuickMeasurementPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CachedSelection(benchmark::State& state) {
  if (!scene().ok()) return state.SkipWithError("espeak-ng or sox missing");
  // One state serves the whole loop. The untimed selection below does any measuring, and the
  // policy check in the loop stops the benchmark if a later answer is not cached.
  auto tuning = make_state();
  if (!tuning.select_backend(auto_request())) return state.SkipWithError("pass failed");
  for (auto _ : state) {
    auto chosen = tuning.select_backend(auto_request());
    if (tuning.policy() != TuningPolicy::Cached) return state.SkipWithError("not cached");
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_CachedSelection)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
