// SPDX-License-Identifier: GPL-3.0-or-later
// Where a whisper.cpp engine (Whisper, Parakeet) runs. "gpu" means the first GPU device
// that ggml's back-end registry offers (in this build, the first Vulkan device) and that
// starts; without one the engine runs on the CPU and says so. A worker reports "gpu" only
// for an engine that was loaded and has run its warm-up on the device.
#pragma once

#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace vocette::reference {

struct BackendChoice {
  bool gpu = false;
  std::string device;  // the device's name and description; empty on the CPU

  // The "backend" word of the worker's answers.
  const char* word() const { return gpu ? "gpu" : "cpu"; }
};

// The back end for a worker started with "gpu" (`gpu_requested`) or "cpu". ggml's Vulkan
// back end lists CPU-type devices (Mesa's lavapipe) only when GGML_VK_VISIBLE_DEVICES
// names them, so a machine without a real GPU runs on the CPU unless told otherwise.
BackendChoice choose_backend(bool gpu_requested);

// An engine placed on its back end, with what its warm-up there cost (0 on the CPU, where
// the caller warms it up if it needs to).
template <typename Engine>
struct PlacedEngine {
  Engine engine;
  BackendChoice backend;
  double warm_up_ms = 0;
};

// Milliseconds on the steady clock since the process began timing; for the warm-up figure.
double steady_ms();

// Loads an engine where `choose_backend(gpu_requested)` says. On the GPU it then runs
// `warm_up` once, so that the driver compiles its shaders now and not inside the first
// utterance. A GPU load or warm-up that fails (an error or an exception) is logged on
// stderr and the engine is loaded again on the CPU, which then answers "cpu": the daemon
// sees the truth and its tuning rejects the GPU. An error of the CPU load is returned.
//   load: (bool use_gpu) -> std::expected<Engine, std::string>
//   warm_up: (Engine&) -> std::expected<void, std::string>
template <typename Engine, typename Load, typename WarmUp>
std::expected<PlacedEngine<Engine>, std::string> load_on_backend(bool gpu_requested, Load&& load,
                                                                 WarmUp&& warm_up) {
  BackendChoice choice = choose_backend(gpu_requested);
  if (choice.gpu) {
    std::string failure;
    try {
      if (auto engine = load(true)) {
        const double began = steady_ms();
        if (auto warmed = warm_up(*engine)) {
          std::fprintf(stderr, "vocette worker: recognition runs on the GPU %s\n",
                       choice.device.c_str());
          return PlacedEngine<Engine>{std::move(*engine), std::move(choice), steady_ms() - began};
        } else {
          failure = warmed.error();
        }
      } else {
        failure = engine.error();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::fprintf(stderr, "vocette worker: the GPU %s failed (%s); recognition runs on the CPU\n",
                 choice.device.c_str(), failure.c_str());
    choice = BackendChoice{};
  }
  auto engine = load(false);
  if (!engine) return std::unexpected(engine.error());
  return PlacedEngine<Engine>{std::move(*engine), std::move(choice), 0};
}

// Runs one engine call, turning an exception of the back end (ggml's Vulkan back end
// throws on a lost device or failed allocation) into an error answer, so that the daemon
// retries on the CPU instead of losing the worker to std::terminate.
//   call: () -> std::expected<T, std::string>
template <typename Call>
auto guard_engine_call(const BackendChoice& backend, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(backend.gpu ? "The GPU failed during recognition: "
                                                   : "Recognition failed: ") +
                           e.what());
  }
}

}  // namespace vocette::reference
