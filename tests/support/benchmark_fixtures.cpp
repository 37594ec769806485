// SPDX-License-Identifier: GPL-3.0-or-later
#include "benchmark_fixtures.h"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "raii.h"
#include "run_tool.h"
#include "speech_fixture.h"

namespace vocette::test {

// Builds the recordings that benchmark tests read, together with a manifest naming each file and
// its checksum. The speech files are synthesized first and hashed afterwards, because the
// checksums have to come from the bytes that ended up on disk. A tool that fails stops the
// sequence, and its message goes back to the caller. Tones take a separate path through sox and do
// not touch the manifest.
std::string fixture_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GCharPtr<char> hex(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return hex.get();
}

std::expected<void, std::string> make_tone_wav(const std::filesystem::path& out, double seconds,
                                               const std::vector<std::string>& format) {
  // The order matters: sox applies format options to the file name that follows them, so they go
  // before the output path and the effects come after it. A length of 1.5 is passed as "1.500000".
  std::vector<std::string> argv = {"sox", "-n"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.insert(argv.end(),
              {out.string(), "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"});
  if (auto r = run_tool(argv); !r) return std::unexpected(r.error());
  return {};
}

void write_fixture_manifest(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& file_sha) {
  nlohmann::json samples = nlohmann::json::array();
  for (const auto& [file, sha] : file_sha) samples.push_back({{"file", file}, {"sha256", sha}});
  std::ofstream(dir / "manifest.json", std::ios::binary | std::ios::trunc)
      << nlohmann::json{{"samples", samples}, {"version", 1}}.dump(2);
}

std::expected<void, std::string> make_benchmark_fixtures(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (auto r = make_speech_wav(dir / "en-short.wav", "The quick brown fox jumps over the lazy dog.",
                               "en");
      !r) {
    return r;
  }
  if (auto r = make_speech_wav(dir / "zh-short.wav", "你好，今天天气很好。", "cmn"); !r) return r;
  // Reached only when both recordings exist, so a failed synthesis writes no manifest.
  write_fixture_manifest(dir, {{"en-short.wav", fixture_sha256(dir / "en-short.wav")},
                               {"zh-short.wav", fixture_sha256(dir / "zh-short.wav")}});
  return {};
}

}  // namespace vocette::test
