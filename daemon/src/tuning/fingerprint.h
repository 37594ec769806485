// SPDX-License-Identifier: GPL-3.0-or-later
// The hardware fingerprint: one SHA-256 over everything that could change how
// fast recognition runs, so cached measurements are trusted only while it holds.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocette {

// Where the fingerprint looks; tests point it at files of their own.
struct FingerprintSources {
  std::filesystem::path osrelease = "/proc/sys/kernel/osrelease";
  std::filesystem::path self_status = "/proc/self/status";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::vector<std::filesystem::path> driver_files = {
      "/proc/driver/nvidia/version", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"};
  std::vector<std::string> library_globs = {
      "/usr/lib/*/libwhisper.so*",      "/usr/lib/*/libggml*.so*",
      "/usr/lib/*/ggml/backends0/*.so", "/usr/lib/*/libvulkan*.so*",
      "/usr/lib/*/libnvidia*.so*",      "/usr/lib/*/libcuda.so*",
      "/usr/share/vulkan/icd.d/*.json"};
  // Environment lookup; the process environment unless replaced.
  std::function<std::optional<std::string>(const char*)> getenv;
};

// (key, value) pairs of the CPU identity keys, ordered and without duplicates.
std::vector<std::pair<std::string, std::string>> cpu_identity_pairs(std::string_view cpuinfo);

// The whole "Cpus_allowed_list:" line without its terminator, or "".
std::string cpu_affinity_line(std::string_view status);

// The compact JSON text of the ten-element fingerprint document.
std::string fingerprint_document(const std::filesystem::path& model_path,
                                 std::string_view fixture_checksums,
                                 const std::filesystem::path& worker_path,
                                 const FingerprintSources& sources = {});

// 64 lowercase hex digits; reads only, never fails.
std::string hardware_fingerprint(const std::filesystem::path& model_path,
                                 std::string_view fixture_checksums,
                                 const std::filesystem::path& worker_path,
                                 const FingerprintSources& sources = {});

}  // namespace vocette
