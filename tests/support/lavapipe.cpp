// SPDX-License-Identifier: GPL-3.0-or-later
#include "lavapipe.h"

#include <glib.h>

#include <system_error>

namespace vocette::test {

namespace fs = std::filesystem;

std::optional<fs::path> lavapipe_manifest() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/vulkan/icd.d", ec)) {
    if (entry.path().filename().string().starts_with("lvp_icd.")) return entry.path();
  }
  return std::nullopt;
}

LavapipeEnvironment::LavapipeEnvironment(const fs::path& manifest) {
  g_setenv("VK_ICD_FILENAMES", manifest.c_str(), TRUE);
  g_setenv("GGML_VK_VISIBLE_DEVICES", "0", TRUE);
  g_setenv("MESA_SHADER_CACHE_DIR", VOCETTE_SHADER_CACHE_DIR, TRUE);
}

LavapipeEnvironment::~LavapipeEnvironment() {
  for (const char* name : {"VK_ICD_FILENAMES", "GGML_VK_VISIBLE_DEVICES", "MESA_SHADER_CACHE_DIR"}) {
    g_unsetenv(name);
  }
}

}  // namespace vocette::test
