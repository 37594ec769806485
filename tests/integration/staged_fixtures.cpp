// SPDX-License-Identifier: GPL-3.0-or-later
// Build step of the staged prefix: the benchmark recordings and their manifest, made in a
// sibling directory and renamed into place, so the directory is either whole or absent.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "benchmark_fixtures.h"
#include "speech_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BENCHMARK_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  if (auto reason = vocette::test::speech_unavailable_reason()) {
    // The tests that need the recordings skip and say why; the build goes on.
    std::fprintf(stderr, "staged prefix without benchmark recordings: %s\n", reason->c_str());
    return 0;
  }
  std::filesystem::path partial = dir;
  partial += ".partial";
  std::error_code ec;
  std::filesystem::remove_all(partial, ec);
  if (auto made = vocette::test::make_benchmark_fixtures(partial); !made) {
    std::fprintf(stderr, "cannot make the benchmark recordings: %s\n", made.error().c_str());
    return 1;
  }
  std::filesystem::remove_all(dir, ec);
  std::filesystem::rename(partial, dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot move the recordings into place: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
