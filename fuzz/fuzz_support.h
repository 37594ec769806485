// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the fuzz targets: a broken invariant aborts with its text, which libFuzzer
// reports as a crash and saves the input for.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vocette::fuzz {

[[noreturn]] inline void broken(const char* invariant, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, invariant);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// NUL counts as invalid: no text of ours carries one.
inline bool valid_utf8(std::string_view s) {
  return g_utf8_validate_len(s.data(), s.size(), nullptr) != FALSE;
}

}  // namespace vocette::fuzz

#define FUZZ_REQUIRE(cond) ((cond) ? (void)0 : ::vocette::fuzz::broken(#cond, __FILE__, __LINE__))
