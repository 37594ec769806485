// SPDX-License-Identifier: GPL-3.0-or-later
// The model catalogue: where the model a setting names lives, and whether it is usable.
#pragma once

#include <filesystem>
#include <string_view>

namespace vocette {

struct ModelDirectories {
  std::filesystem::path user;  // consulted first
  std::filesystem::path system;
};

// The user directory under the home directory GLib reports, then the system one.
ModelDirectories default_model_directories();

// The file or directory a model word ("tiny", "base", "small", "parakeet"; anything
// else means "base") names: the user's entry when present, else the system one
// (unchecked).
std::filesystem::path resolve_model_path(std::string_view model);
std::filesystem::path resolve_model_path(std::string_view model, const ModelDirectories& dirs);

// A Parakeet directory with its four non-empty ONNX files or its ggml file
// (ggml-parakeet-tdt-0.6b-v3.bin, larger than 999,999 bytes), or a model file larger
// than 999,999 bytes. Pass a std::filesystem::path for a path and a std::string_view for a
// model word; a plain std::string is ambiguous on purpose.
bool model_installed(const std::filesystem::path& path);
bool model_installed(std::string_view model);
bool model_installed(std::string_view model, const ModelDirectories& dirs);

// Exactly "auto" or one of the 25 European language codes Parakeet knows.
bool parakeet_supports_language(std::string_view language);

}  // namespace vocette
