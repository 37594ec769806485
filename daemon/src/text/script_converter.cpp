// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/script_converter.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace vocette {
namespace {

using OpenFn = void* (*)(const char*);
using ConvertFn = char* (*)(void*, const char*, size_t);
using FreeFn = void (*)(char*);
using CloseFn = int (*)(void*);

// OpenCC signals failure by NULL or by (opencc_t)-1.
bool failed(const void* p) {
  // Compared as an integer, since -1 is no address that could be dereferenced. Serves both the
  // handle from opencc_open and the text from a conversion.
  return p == nullptr || reinterpret_cast<std::uintptr_t>(p) == static_cast<std::uintptr_t>(-1);
}

// Yields nullptr when the library lacks the symbol, so callers test the result before calling it.
// The cast is unchecked: Fn has to match the C signature.
template <typename Fn>
Fn lookup(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

// The match is exact and case-sensitive: "zh-cn" or "auto" gives nullptr. TextStage::convert
// compares the returned pointers, not their text, so each configuration keeps one return statement
// with one literal.
const char* script_conversion_config(std::string_view language) {
  if (language == "zh" || language == "zh-Hans" || language == "zh-CN" || language == "zh-SG") {
    return "t2s.json";
  }
  if (language == "zh-Hant" || language == "zh-TW" || language == "zh-HK") return "s2t.json";
  return nullptr;
}

// The source is left with null pointers, so its destructor closes nothing.
ScriptConverter::ScriptConverter(ScriptConverter&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      converter_(std::exchange(other.converter_, nullptr)) {}

ScriptConverter& ScriptConverter::operator=(ScriptConverter&& other) noexcept {
  if (this != &other) {
    // The target's own converter and library are released before their pointers are overwritten;
    // the self-check keeps an object from closing what it is about to take.
    close();
    library_ = std::exchange(other.library_, nullptr);
    converter_ = std::exchange(other.converter_, nullptr);
  }
  return *this;
}

ScriptConverter::~ScriptConverter() {
  close();
}

void ScriptConverter::close() noexcept {
  if (library_ == nullptr) return;
  // The converter is closed before dlclose, because the code that closes it lives in the library.
  // Nulling both pointers afterwards makes a second close() do nothing.
  if (auto close_fn = lookup<CloseFn>(library_, "opencc_close")) close_fn(converter_);
  dlclose(library_);
  library_ = nullptr;
  converter_ = nullptr;
}

std::expected<std::optional<ScriptConverter>, std::string> open_script_converter(
    std::string_view language) {
  return open_script_converter(language, kOpenCCLibraryNames);
}

std::expected<std::optional<ScriptConverter>, std::string> open_script_converter(
    std::string_view language, std::span<const char* const> library_names) {
  const char* config = script_conversion_config(language);
  if (config == nullptr) return std::optional<ScriptConverter>();

  void* library = nullptr;
  // The first name that loads is final: if that library lacks a symbol, the later names are not
  // tried.
  for (const char* name : library_names) {
    library = dlopen(name, RTLD_LAZY);
    if (library != nullptr) break;
  }
  if (library == nullptr) return std::unexpected(std::string("OpenCC is not installed"));

  auto open_fn = lookup<OpenFn>(library, "opencc_open");
  if (open_fn == nullptr) {
    // No ScriptConverter owns the library yet, so each failure from here on unloads it by hand.
    dlclose(library);
    return std::unexpected(std::string("OpenCC ABI is unavailable"));
  }
  void* converter = open_fn(config);
  if (failed(converter)) {
    dlclose(library);
    return std::unexpected(std::string("OpenCC failed"));
  }
  return std::optional<ScriptConverter>(ScriptConverter(library, converter));
}

std::expected<std::string, std::string> convert_script(ScriptConverter& converter,
                                                       std::string_view text) {
  if (text.empty()) return std::string();
  // The result is measured with strlen, so a NUL inside the text could silently cut off what
  // follows it.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid recognition text"));
  }
  if (!converter.is_open()) return std::unexpected(std::string("OpenCC failed"));

  auto convert_fn = lookup<ConvertFn>(converter.library_, "opencc_convert_utf8");
  auto free_fn = lookup<FreeFn>(converter.library_, "opencc_convert_utf8_free");
  // Both functions are checked before converting, so no output is produced that could not be
  // freed.
  if (convert_fn == nullptr || free_fn == nullptr) {
    return std::unexpected(std::string("OpenCC ABI is unavailable"));
  }

  const std::string input(text);  // NUL-terminated
  char* output = convert_fn(converter.converter_, input.c_str(), input.size());
  if (failed(output)) return std::unexpected(std::string("OpenCC failed"));

  const size_t length = std::strlen(output);
  std::expected<std::string, std::string> result;
  // The output is copied into a std::string before free_fn runs, and both branches reach that
  // call.
  if (g_utf8_validate_len(output, length, nullptr)) {
    result = std::string(output, length);
  } else {
    result = std::unexpected(std::string("OpenCC returned invalid UTF-8"));
  }
  free_fn(output);
  return result;
}

}  // namespace vocette
