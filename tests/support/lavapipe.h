// SPDX-License-Identifier: GPL-3.0-or-later
// Mesa's software Vulkan device (lavapipe), on which the tests run the workers' "gpu" back
// end. The variables go into this process's environment, which the workers it starts,
// and a sandbox's daemon, inherit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vocette::test {

// Mesa's manifest of lavapipe, or why work cannot run on it here: mesa-vulkan-drivers is
// not installed, or this is a sanitizer build, in whose workers lavapipe's shader compiler
// (LLVM) crawls under AddressSanitizer's full unwinding of every allocation.
std::expected<std::filesystem::path, std::string> lavapipe_manifest();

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
