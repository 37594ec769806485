// SPDX-License-Identifier: GPL-3.0-or-later
// brenvik-parakeet-worker: the recognition worker of the daemon's pipe protocol for
// Parakeet TDT, on whisper.cpp's Parakeet engine. The command line, ready line, answers,
// cancellation and errors are the Whisper worker's; see README.md.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine_serving.h"
#include "ggml_model.h"
#include "gpu_backend.h"
#include "parakeet_recognition.h"
#include "pipe_io.h"
#include "recognition_serving.h"

namespace vocette::reference {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kProgram = "brenvik-parakeet-worker";
constexpr const char* kModelFile = "ggml-parakeet-tdt-0.6b-v3.bin";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int refuse_start(const std::string& message) {
  return vocette::reference::refuse_start(kProgram, message);
}

// The model argument is the model directory the daemon resolved, or a ggml file itself.
std::expected<std::string, std::string> model_file(const std::string& model) {
  std::error_code ec;
  if (!fs::is_directory(model, ec)) return model;
  const fs::path file = fs::path(model) / kModelFile;
  if (fs::exists(file, ec)) return file.string();
  return std::unexpected("The Parakeet model directory " + model + " has no " + kModelFile +
                         ", the model file this worker runs (the ONNX files are not enough). "
                         "Install it with \"vocette-models install parakeet\".");
}

// One second of a quiet tone: loud enough not to count as silence, so the engine builds
// its graph and buffers now rather than in the first utterance.
std::vector<std::int16_t> warm_up_audio() {
  std::vector<std::int16_t> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(400 * std::sin(2 * M_PI * 220 * i / 16000.0));
  }
  return samples;
}

int run(const std::vector<std::string_view>& argv, Clock::time_point start) {
  auto args = parse_recognition_args(kProgram, false, argv);
  if (!args) return refuse_start(args.error());
  // Parakeet finds the language itself; the daemon has already refused the ones it lacks.
  // Beam, fallback and flash attention are Whisper's: this engine decodes greedily.
  auto path = model_file(args->model);
  if (!path) return refuse_start(path.error());
  auto info = inspect_ggml_model(*path, GgmlModelKind::ParakeetRecognition);
  if (!info) return refuse_start(info.error());
  const std::atomic<bool> never{false};
  const auto warm_up = [&](ParakeetRecognizer& r) -> std::expected<void, std::string> {
    if (auto warm = r.transcribe(warm_up_audio(), never); !warm)
      return std::unexpected(warm.error());
    return {};
  };
  // On the GPU the warm-up also has the driver compile its shaders before the ready line.
  auto placed = load_on_backend<ParakeetRecognizer>(
      args->gpu,
      [&](bool gpu) {
        return ParakeetRecognizer::load(*path,
                                        {.threads = static_cast<int>(args->threads), .gpu = gpu});
      },
      warm_up);
  if (!placed) return refuse_start(placed.error());
  ParakeetRecognizer& recognizer = placed->engine;
  const BackendChoice& backend = placed->backend;
  double warm_up_ms = placed->warm_up_ms;
  if (!backend.gpu) {
    const auto warm_start = Clock::now();
    if (auto warm = warm_up(recognizer); !warm) return refuse_start(warm.error());
    warm_up_ms = ms_since(warm_start);
  }
  const double load_ms = ms_since(start) - warm_up_ms;
  const auto metrics = [&](json extra) {
    return recognition_metrics(*args, backend.word(), std::move(extra), backend.device);
  };
  if (!write_line({{"metrics", metrics({{"load_ms", load_ms}, {"warm_up_ms", warm_up_ms}})},
                   {"status", "ready"}})) {
    return 1;
  }

  return serve_engine<ParakeetTranscript>(
      backend,
      [&recognizer](const std::vector<std::int16_t>& samples, const std::atomic<bool>& abort) {
        return recognizer.transcribe(samples, abort);
      },
      [](const auto& t) -> json {
        return {{"decode_ms", t.decode_ms},
                {"encode_ms", t.encode_ms},
                {"mel_ms", t.mel_ms},
                {"sample_ms", t.sample_ms}};
      },
      metrics);
}

}  // namespace
}  // namespace vocette::reference

int main(int argc, char** argv) {
  using namespace vocette::reference;
  const auto start = Clock::now();
  disable_engine_backtraces();
  install_signal_handlers();
  return run(std::vector<std::string_view>(argv + 1, argv + argc), start);
}
