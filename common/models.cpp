// SPDX-License-Identifier: GPL-3.0-or-later
#include "models.h"

#include <glib.h>

#include <string>
#include <system_error>

#include "paths.h"

namespace vocette {
namespace fs = std::filesystem;
namespace {

// Turns a model word into a path and decides whether what lies there counts as installed. The word
// selects a fixed entry name, the user directory is probed for that entry, and the system
// directory is the fallback. The chosen path is then judged by file type and size alone. Nothing
// is cached, so a model added or removed shows at the next call.
constexpr const char* kParakeetWord = "parakeet";
constexpr const char* kParakeetEntry = "parakeet-v3";
constexpr const char* kParakeetFiles[] = {
    "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"};
// The ggml form of the same model, which the Parakeet worker runs.
constexpr const char* kParakeetGgmlFile = "ggml-parakeet-tdt-0.6b-v3.bin";
constexpr std::uintmax_t kMinimumModelFileSize = 1'000'000;

// Only the listed words reach the file name, so arbitrary text, even an empty word, cannot alter
// the path: "tiny" gives ggml-tiny.bin, "large" gives ggml-base.bin.
std::string entry_name(std::string_view model) {
  if (model == kParakeetWord) return kParakeetEntry;
  if (model == "tiny" || model == "base" || model == "small")
    return "ggml-" + std::string(model) + ".bin";
  return "ggml-base.bin";
}

bool non_empty_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

bool large_enough_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  const auto size = fs::file_size(path, ec);
  // A failed file_size returns the largest uintmax_t, which would pass the size test, so ec has to
  // be checked as well.
  return !ec && size >= kMinimumModelFileSize;
}

}  // namespace

ModelDirectories default_model_directories() {
  return {fs::path(g_get_home_dir()) / ".local/share/brenvik-whisper/models",
          fs::path(paths::kSystemModelDir)};
}

fs::path resolve_model_path(std::string_view model) {
  return resolve_model_path(model, default_model_directories());
}

fs::path resolve_model_path(std::string_view model, const ModelDirectories& dirs) {
  const std::string entry = entry_name(model);
  const fs::path user = dirs.user / entry;
  std::error_code ec;
  const fs::file_status st = fs::status(user, ec);
  if (!ec) {
    if (fs::is_regular_file(st)) return user;
    // Presence decides here, not completeness; model_installed() judges the contents later. For
    // the other words a directory is passed over.
    if (model == kParakeetWord && fs::is_directory(st)) return user;
  }
  return dirs.system / entry;
}

bool model_installed(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) return false;
  if (fs::is_directory(st)) {
    // The ggml file alone is enough; without it, one absent or empty ONNX file fails the
    // directory.
    if (large_enough_regular_file(path / kParakeetGgmlFile)) return true;
    for (const char* name : kParakeetFiles) {
      if (!non_empty_regular_file(path / name)) return false;
    }
    return true;
  }
  return large_enough_regular_file(path);
}

bool model_installed(std::string_view model) {
  return model_installed(resolve_model_path(model));
}

bool model_installed(std::string_view model, const ModelDirectories& dirs) {
  return model_installed(resolve_model_path(model, dirs));
}

bool parakeet_supports_language(std::string_view language) {
  static constexpr std::string_view kLanguages[] = {
      "auto", "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu",
      "it",   "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
  for (std::string_view code : kLanguages) {
    // The match is exact and case-sensitive: "en" passes, "EN" and "en-US" do not.
    if (code == language) return true;
  }
  return false;
}

}  // namespace vocette
