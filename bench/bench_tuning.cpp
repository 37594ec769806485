// Tuning costs: the noisy copy of a recording, the hardware fingerprint that every
// selection computes, a fixture load, a session start answered from the cache, and a
// whole quick measurement pass with instant test workers (its budget is 10 s; all of
// it beyond process starts and pipe round trips is overhead of ours).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "calibration.h"
#include "tuning/fingerprint.h"
#include "tuning/fixtures.h"
#include "tuning/read_bounded.h"
#include "tuning/select_backend.h"

namespace {

using namespace vocette;

std::vector<std::uint8_t> tone(std::size_t seconds) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < seconds * 16000; ++i) {
    const auto v = static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(8000.0 * std::sin(i * 0.05))));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

void BM_NoisyCopy(benchmark::State& state) {
  const auto audio = tone(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(noisy_copy(audio));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * audio.size()));
}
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
  Scene() {
    GCharPtr<char> made(g_dir_make_tmp("vocette-bench-tuning-XXXXXX", nullptr));
    root_ = made ? made.get() : "";
    ok_ = !root_.empty() &&
          speak("en-short.wav", "en", "The quick brown fox jumps over the lazy dog.") &&
          speak("zh-short.wav", "cmn", "你好，今天天气很好。");
    if (!ok_) return;
    std::ofstream(root_ / "benchmark/manifest.json")
        << R"({"samples":[{"file":"en-short.wav","sha256":")" << sha("en-short.wav")
        << R"("},{"file":"zh-short.wav","sha256":")" << sha("zh-short.wav") << R"("}]})";
    std::ofstream(root_ / "model.bin") << "# instant answers\n";
  }
  ~Scene() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }
  std::filesystem::path fixtures() const { return root_ / "benchmark"; }
  std::filesystem::path model() const { return root_ / "model.bin"; }
  std::filesystem::path cache() const { return root_ / "cache/brenvik-whisper/performance.json"; }

 private:
  static bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gint status = 0;
    return g_spawn_sync(nullptr, args.data(), nullptr,
                        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                 G_SPAWN_STDERR_TO_DEV_NULL),
                        nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
  }
  bool speak(const std::string& name, const std::string& voice, const std::string& text) {
    std::filesystem::create_directories(root_ / "benchmark");
    const auto raw = root_ / (name + ".raw.wav");
    return run({"espeak-ng", "-v", voice, "-w", raw.string(), text}) &&
           run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                (root_ / "benchmark" / name).string()});
  }
  std::string sha(const std::string& name) const {
    std::ifstream in(root_ / "benchmark" / name, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return sha256_hex(bytes);
  }

  std::filesystem::path root_;
  bool ok_ = false;
};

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
    std::filesystem::remove(scene().cache());
    auto tuning = make_state();
    auto chosen = tuning.select_backend(auto_request());
    if (!chosen || tuning.policy() != TuningPolicy::Measured)
      return state.SkipWithError("pass did not measure");
    state.counters["runs"] = static_cast<double>(tuning.pass_measurements().size());
  }
}
BENCHMARK(BM_QuickMeasurementPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CachedSelection(benchmark::State& state) {
  if (!scene().ok()) return state.SkipWithError("espeak-ng or sox missing");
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
