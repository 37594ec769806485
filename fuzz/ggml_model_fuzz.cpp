// SPDX-License-Identifier: GPL-3.0-or-later
// The structural check of ggml model files (Whisper, Silero, Parakeet), which stands
// between a downloaded or damaged file and the speech engines: whatever the file holds,
// the check ends with one sentence naming the file or a description that fits the file,
// and never reads past its end.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "ggml_model.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// One file for the whole run, under TMPDIR (scripts/fuzz points it at memory).
const std::string& model_path() {
  static const vocette::test::ScratchDir dir("vocette-ggml-model-fuzz");
  static const std::string path = (dir.path() / "model.bin").string();
  if (!dir.made()) std::abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = model_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto info = vocette::inspect_ggml_model(path);
  if (!info) {
    const std::string& e = info.error();
    FUZZ_REQUIRE(e.find(path) != std::string::npos);
    FUZZ_REQUIRE(!e.empty() && e.back() == '.');
    FUZZ_REQUIRE(e.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_REQUIRE(info->file_bytes == size);
  FUZZ_REQUIRE(vocette::has_ggml_magic(path));
  switch (info->kind) {
    case vocette::GgmlModelKind::WhisperRecognition:
      FUZZ_REQUIRE(info->n_vocab >= 51'864);
      FUZZ_REQUIRE(info->multilingual == (info->n_vocab >= 51'865));
      break;
    case vocette::GgmlModelKind::ParakeetRecognition:
      FUZZ_REQUIRE(info->n_vocab > 0 && info->n_vocab < 51'864);
      break;
    case vocette::GgmlModelKind::SileroDetection:
      break;
  }
  // Asked for its own kind it passes; asked for another it is refused.
  FUZZ_REQUIRE(vocette::inspect_ggml_model(path, info->kind).has_value());
  const auto other = info->kind == vocette::GgmlModelKind::SileroDetection
                         ? vocette::GgmlModelKind::ParakeetRecognition
                         : vocette::GgmlModelKind::SileroDetection;
  FUZZ_REQUIRE(!vocette::inspect_ggml_model(path, other).has_value());
  return 0;
}
