// SPDX-License-Identifier: GPL-3.0-or-later
#include "lavapipe.h"

#include <glib.h>

#include <system_error>

namespace vocette::test {

namespace fs = std::filesystem;

// Finds the manifest of Mesa's software Vulkan driver and, for an object's lifetime, sets three
// environment variables that child processes inherit. The caller passes the path found here to the
// constructor, and the destructor unsets the variables.
std::expected<fs::path, std::string> lavapipe_manifest() {
#ifdef VOCETTE_SANITIZED
  return std::unexpected(std::string("lavapipe's shader compiler is far too slow in a sanitizer build"));
#endif
  std::error_code ec;
  // A directory that cannot be read sets ec and yields no entries, so it ends in the same error as
  // one without a match.
  for (const auto& entry : fs::directory_iterator("/usr/share/vulkan/icd.d", ec)) {
    if (entry.path().filename().string().starts_with("lvp_icd.")) return entry.path();
  }
  return std::unexpected(std::string("Mesa's lavapipe is not installed (mesa-vulkan-drivers)"));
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
