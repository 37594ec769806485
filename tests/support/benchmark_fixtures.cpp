#include "benchmark_fixtures.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "raii.h"

namespace vocette::test {

BenchmarkScratchDir::BenchmarkScratchDir() {
  GErrorSlot error;
  GCharPtr<char> made(g_dir_make_tmp("vocette-bench-XXXXXX", error.out()));
  if (made) path_ = made.get();
}

BenchmarkScratchDir::~BenchmarkScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::expected<void, std::string> run_fixture_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* err_out = nullptr;
  gint status = 0;
  GErrorSlot error;
  const gboolean ok =
      g_spawn_sync(nullptr, args.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, &err_out, &status, error.out());
  GCharPtr<char> err_text(err_out);
  if (!ok) return std::unexpected(error.message());
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return std::unexpected(argv.front() + " failed: " + (err_text ? err_text.get() : ""));
  }
  return {};
}

std::string fixture_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  GCharPtr<char> hex(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return hex.get();
}

std::expected<void, std::string> make_tone_wav(const std::filesystem::path& out, double seconds,
                                               const std::vector<std::string>& format) {
  std::vector<std::string> argv = {"sox", "-n"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.insert(argv.end(),
              {out.string(), "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"});
  return run_fixture_tool(argv);
}

std::expected<void, std::string> make_speech_wav(const std::filesystem::path& out,
                                                 const std::string& text,
                                                 const std::string& voice) {
  const std::filesystem::path raw = out.string() + ".espeak.wav";
  if (auto r = run_fixture_tool({"espeak-ng", "-v", voice, "-w", raw.string(), text}); !r) return r;
  auto converted = run_fixture_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                     "-e", "signed-integer", out.string()});
  std::error_code ignored;
  std::filesystem::remove(raw, ignored);
  return converted;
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
  write_fixture_manifest(dir, {{"en-short.wav", fixture_sha256(dir / "en-short.wav")},
                               {"zh-short.wav", fixture_sha256(dir / "zh-short.wav")}});
  return {};
}

}  // namespace vocette::test
