// SPDX-License-Identifier: GPL-3.0-or-later
// The performance cache file: whatever the file holds, a load gives a valid selection
// within the processors or nothing, and a stored selection loads back as it was.
#include <filesystem>
#include <fstream>

#include "diagnostics/diagnostics.h"
#include "fuzz_support.h"
#include "scratch_dir.h"
#include "tuning/cache.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey(64, 'a');

// One directory for the whole run, under TMPDIR (scripts/fuzz points it at memory, so
// that writes and fsync stay cheap, and removes it afterwards, also after a crash).
const fs::path& scratch() {
  static const vocette::test::ScratchDir dir("vocette-cache-fuzz");
  if (!dir.made()) std::abort();
  return dir.path();
}

bool valid(const vocette::BackendSelection& s, unsigned processors) {
  return (s.backend == "cpu" || s.backend == "gpu") && s.threads >= 1 && s.threads <= processors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned processors = data[0];  // 0 stands for an unreadable count: one processor
  const unsigned usable = processors == 0 ? 1 : processors;
  vocette::PerformanceCache cache{scratch() / "performance.json", {}};
  {
    std::ofstream out(cache.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }

  const auto selection = vocette::load_cached_selection(cache, kKey, processors);
  if (!selection) {
    FUZZ_REQUIRE(cache.loaded_measurements.empty());
    return 0;
  }
  FUZZ_REQUIRE(valid(*selection, usable));
  for (const auto& m : cache.loaded_measurements)
    FUZZ_REQUIRE(vocette::sanitize_measurement(m) == m);

  // Storing what was loaded and loading it again gives the same back.
  const auto measurements = cache.loaded_measurements;
  FUZZ_REQUIRE(vocette::store_selection(cache, kKey, *selection, measurements).has_value());
  const auto again = vocette::load_cached_selection(cache, kKey, processors);
  FUZZ_REQUIRE(again && again->backend == selection->backend &&
               again->threads == selection->threads);
  FUZZ_REQUIRE(cache.loaded_measurements == measurements);
  return 0;
}
