// SPDX-License-Identifier: GPL-3.0-or-later
// Mesa's software Vulkan device (lavapipe), on which the tests run the workers' "gpu" back
// end. The variables go into this process's environment, which the workers it starts,
// and a sandbox's daemon, inherit.
#pragma once

#include <filesystem>
#include <optional>

namespace vocette::test {

// Mesa's manifest of lavapipe, or nothing when mesa-vulkan-drivers is not installed.
std::optional<std::filesystem::path> lavapipe_manifest();

// While it lives: the Vulkan loader sees lavapipe alone (a real GPU never takes part),
// ggml lists it although it is a CPU-type device, and Mesa keeps its compiled shaders in
// the build's cache, which a ctest fixture fills once.
class LavapipeEnvironment {
 public:
  explicit LavapipeEnvironment(const std::filesystem::path& manifest);
  ~LavapipeEnvironment();
  LavapipeEnvironment(const LavapipeEnvironment&) = delete;
  LavapipeEnvironment& operator=(const LavapipeEnvironment&) = delete;
};

}  // namespace vocette::test
