// SPDX-License-Identifier: GPL-3.0-or-later
// Chinese script conversion through OpenCC, loaded at run time so that the daemon
// works without it for every other language.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocette {

// The OpenCC configuration a language setting asks for ("t2s.json" or "s2t.json"),
// or nullptr when its texts are left as they come.
const char* script_conversion_config(std::string_view language);

// One loaded OpenCC library with one open converter. Move-only; closing (explicitly
// or by destruction) closes the converter and unloads the library. Not for sharing
// between threads.
class ScriptConverter {
 public:
  ScriptConverter(ScriptConverter&& other) noexcept;
  ScriptConverter& operator=(ScriptConverter&& other) noexcept;
  ScriptConverter(const ScriptConverter&) = delete;
  ScriptConverter& operator=(const ScriptConverter&) = delete;
  ~ScriptConverter();

  void close() noexcept;
  bool is_open() const noexcept { return library_ != nullptr; }

 private:
  ScriptConverter(void* library, void* converter) noexcept
      : library_(library), converter_(converter) {}

  void* library_ = nullptr;    // dlopen handle
  void* converter_ = nullptr;  // opencc_t

  friend std::expected<std::optional<ScriptConverter>, std::string> open_script_converter(
      std::string_view language, std::span<const char* const> library_names);
  friend std::expected<std::string, std::string> convert_script(ScriptConverter& converter,
                                                                std::string_view text);
};

// The shared-library names tried, in order.
inline constexpr const char* kOpenCCLibraryNames[] = {"libopencc.so.1.1", "libopencc.so.1.4"};

// No converter (std::nullopt) when the language needs none, a converter, or one of
// "OpenCC is not installed", "OpenCC ABI is unavailable", "OpenCC failed".
std::expected<std::optional<ScriptConverter>, std::string> open_script_converter(
    std::string_view language);
// As above with other library names to try (tests).
std::expected<std::optional<ScriptConverter>, std::string> open_script_converter(
    std::string_view language, std::span<const char* const> library_names);

// The text in the converter's script, or "Invalid recognition text", "OpenCC ABI is
// unavailable", "OpenCC failed", "OpenCC returned invalid UTF-8". An empty text is
// returned without calling OpenCC.
std::expected<std::string, std::string> convert_script(ScriptConverter& converter,
                                                       std::string_view text);

}  // namespace vocette
