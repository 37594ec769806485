// SPDX-License-Identifier: GPL-3.0-or-later
// load_fixture over a fixture directory: the first byte chooses whether the rest is the
// WAV file (listed in a matching manifest) or the manifest (beside a valid WAV file).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fuzz_support.h"
#include "scratch_dir.h"
#include "tuning/fixtures.h"
#include "tuning/read_bounded.h"

namespace {

namespace fs = std::filesystem;

// One directory for the whole run, under TMPDIR (scripts/fuzz points it at memory, so
// that writes and fsync stay cheap, and removes it afterwards, also after a crash).
const fs::path& scratch() {
  static const vocette::test::ScratchDir dir("vocette-fixture-fuzz");
  if (!dir.made()) std::abort();
  return dir.path();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 0.01 s of 16 kHz mono 16-bit silence.
std::string valid_wav() {
  const std::uint32_t data_bytes = 320;
  std::string w = "RIFF";
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&w](std::uint16_t v) {
    w.push_back(static_cast<char>(v));
    w.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + data_bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(data_bytes);
  w.append(data_bytes, '\0');
  return w;
}

std::uint32_t read_u32(std::string_view b, std::size_t at, bool big_endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(b[at + (big_endian ? i : 3 - i)]);
    v = (v << 8) | byte;
  }
  return v;
}

// The declared size of the first "data" chunk, if the file holds all of it.
std::optional<std::uint64_t> whole_data_chunk(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(8, 4) != "WAVE") return std::nullopt;
  const bool big_endian = wav.starts_with("RIFX");
  if (!big_endian && !wav.starts_with("RIFF")) return std::nullopt;
  std::uint64_t pos = 12;
  while (pos + 8 <= wav.size()) {
    const std::uint64_t len = read_u32(wav, pos + 4, big_endian);
    if (wav.substr(pos, 4) == "data") {
      if (pos + 8 + len > wav.size()) return std::nullopt;
      return len;
    }
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fuzz_wav = (data[0] & 1) == 0;
  const std::string_view rest = vocette::fuzz::as_text(data + 1, size - 1);
  static const std::string good_wav = valid_wav();
  const std::string_view wav = fuzz_wav ? rest : std::string_view(good_wav);
  write_file(scratch() / "en-short.wav", wav);
  if (fuzz_wav) {
    write_file(scratch() / "manifest.json", R"({"samples":[{"file":"en-short.wav","sha256":")" +
                                                vocette::sha256_hex(wav) + "\"}]}");
  } else {
    write_file(scratch() / "manifest.json", rest);
  }

  auto fixture = vocette::load_fixture(scratch(), "en");
  if (!fixture) {
    FUZZ_REQUIRE(fixture.error() == vocette::kInvalidFixture ||
                 fixture.error() == vocette::kFixtureChecksumMismatch);
    return 0;
  }
  FUZZ_REQUIRE(fixture->checksum == vocette::sha256_hex(wav));
  FUZZ_REQUIRE(fixture->pcm.size() % 2 == 0);
  if (!fuzz_wav) {
    FUZZ_REQUIRE(fixture->pcm == std::vector<std::uint8_t>(320, 0));
    return 0;
  }
  // A loaded recording is all there: its data chunk lies wholly inside the file and
  // the samples come from it, never from a shorter or cut-off file.
  const auto declared = whole_data_chunk(wav);
  FUZZ_REQUIRE(declared.has_value());
  FUZZ_REQUIRE(fixture->pcm.size() <= *declared);
  return 0;
}
