// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/fixtures.h"

#include <sndfile.h>

#include <cstring>
#include <memory>
#include <span>

#include "diagnostics/bounded_json.h"
#include "tuning/read_bounded.h"

namespace vocette {

namespace {

// libsndfile reads the bytes that were checksummed, never the file a second time.
struct MemoryFile {
  // Borrowed, not copied: the buffer must outlive the SNDFILE that reads through this struct.
  std::span<const std::uint8_t> bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

// A target before the start fails and leaves the position as it was. A target past the end is
// accepted, and mem_read then reports end of file.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = f->pos;
      break;
    case SEEK_END:
      base = static_cast<sf_count_t>(f->bytes.size());
      break;
    default:
      return -1;
  }
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  f->pos = target;
  return f->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(f->bytes.size());
  if (count <= 0 || f->pos >= size) return 0;
  // Reads stop at the end of the buffer: with 100 bytes, position 96 and a request for 10, 4 bytes
  // are copied and 4 is returned.
  const sf_count_t n = std::min(count, size - f->pos);
  std::memcpy(ptr, f->bytes.data() + f->pos, static_cast<std::size_t>(n));
  f->pos += n;
  return n;
}

// The table of callbacks has a slot for writing, but files are opened with SFM_READ and the bytes
// are const, so it reports nothing written.
sf_count_t mem_write(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t mem_tell(void* user) {
  return static_cast<MemoryFile*>(user)->pos;
}

struct SndfileClose {
  void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

// Each byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by 24
// would overflow a signed int. The bytes 00 01 00 00 read as 256 in little-endian order and as
// 65536 in big-endian order.
std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
  if (big_endian) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// libsndfile silently shortens a data chunk that runs past the end of the file, so a
// cut-off recording would load and the benchmark would time less audio than it
// declares; it also drops the odd byte of a data chunk that ends in half a sample. True
// when the first data chunk holds every byte it declares, in whole 16-bit samples.
bool data_chunk_complete(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return false;
  const bool riff = std::memcmp(bytes.data(), "RIFF", 4) == 0;
  const bool rifx = std::memcmp(bytes.data(), "RIFX", 4) == 0;
  if ((!riff && !rifx) || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return false;
  std::uint64_t pos = 12;
  // pos never exceeds the size here, by the 12-byte check above and the check at the end of the
  // loop, so the unsigned subtraction cannot wrap.
  while (bytes.size() - pos >= 8) {
    const std::uint8_t* chunk = bytes.data() + pos;
    // Held in 64 bits so that adding a declared size close to 4 GiB to the position does not
    // overflow.
    const std::uint64_t size = read_u32(chunk + 4, rifx);
    const std::uint64_t body = pos + 8;
    if (std::memcmp(chunk, "data", 4) == 0) return size % 2 == 0 && size <= bytes.size() - body;
    // A chunk at 12 that declares 5 bytes has its body at 20 and one pad byte, so the next chunk
    // starts at 26.
    pos = body + size + (size & 1);  // chunks are padded to an even length
    if (pos > bytes.size()) return false;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_wav(
    std::span<const std::uint8_t> bytes) {
  const auto invalid = std::unexpected(std::string(kInvalidFixture));
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  MemoryFile file{bytes, 0};
  SF_INFO info{};
  // libsndfile keeps the pointer to file and calls back through it, also while closing. Since sf
  // is declared after file, it is destroyed first.
  std::unique_ptr<SNDFILE, SndfileClose> sf(sf_open_virtual(&io, SFM_READ, &info, &file));
  if (!sf) return invalid;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  // Nothing is converted: another rate, channel count or sample format is refused. The chunk check
  // goes over the raw bytes because info describes only what libsndfile made of them.
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) || subtype != SF_FORMAT_PCM_16 ||
      info.channels != 1 || info.samplerate != 16000 || info.frames < 0 ||
      !data_chunk_complete(bytes)) {
    return invalid;
  }
  std::vector<short> samples(static_cast<std::size_t>(info.frames));
  // A file with zero frames is accepted and yields empty PCM; a read that returns fewer frames
  // than announced is refused.
  if (info.frames > 0 && sf_read_short(sf.get(), samples.data(), info.frames) != info.frames)
    return invalid;
  std::vector<std::uint8_t> pcm;
  pcm.reserve(samples.size() * 2);
  for (short s : samples) {
    // Going through an unsigned value and writing the low byte first gives the same output on
    // every host: -2 becomes 0xFFFE and is stored as FE FF.
    const auto v = static_cast<std::uint16_t>(s);
    pcm.push_back(static_cast<std::uint8_t>(v & 0xffU));
    pcm.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return pcm;
}

std::string_view fixture_file_for(std::string_view language) {
  // The match is a case-sensitive prefix, so "zh-CN" selects the Chinese recording while "ZH"
  // falls back to the English one.
  return language.size() >= 2 && language.starts_with("zh") ? "zh-short.wav" : "en-short.wav";
}

// Finds the recording's manifest entry, reads the file once, and checks the digest before the WAV
// parser sees the bytes. The same buffer is hashed and decoded, so the returned checksum belongs
// to exactly the returned samples.
std::expected<Fixture, std::string> load_fixture(const std::filesystem::path& fixture_dir,
                                                 std::string_view language) {
  const auto invalid = std::unexpected(std::string(kInvalidFixture));
  auto manifest_bytes = read_bounded(fixture_dir / "manifest.json", kManifestLimit);
  if (!manifest_bytes) return invalid;
  auto manifest = parse_bounded_json(as_text(*manifest_bytes));
  if (!manifest || !manifest->is_object()) return invalid;

  const std::string_view name = fixture_file_for(language);
  const auto samples = manifest->find("samples");
  if (samples == manifest->end() || !samples->is_array()) return invalid;
  // Points into manifest, which must stay alive and unchanged while entry is used. If a file is
  // listed twice, the first entry counts.
  const nlohmann::json* entry = nullptr;
  for (const auto& candidate : *samples) {
    if (!candidate.is_object()) continue;
    const auto file = candidate.find("file");
    if (file != candidate.end() && file->is_string() &&
        file->get_ref<const std::string&>() == name) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) return invalid;

  // The limit of 1048576 bytes leaves room for about 32 seconds, at 32000 bytes per second.
  auto bytes = read_bounded(fixture_dir / std::string(name), kFixtureFileLimit);
  if (!bytes) return invalid;
  std::string checksum = sha256_hex(*bytes);
  const auto expected = entry->find("sha256");
  // A missing or non-text digest is reported as a mismatch too. The comparison is exact and the
  // computed digest is lowercase, so an uppercase one in the manifest does not match.
  if (expected == entry->end() || !expected->is_string() ||
      expected->get_ref<const std::string&>() != checksum) {
    return std::unexpected(std::string(kFixtureChecksumMismatch));
  }
  auto pcm = decode_wav(*bytes);
  if (!pcm) return std::unexpected(pcm.error());
  return Fixture{std::move(*pcm), std::move(checksum)};
}

}  // namespace vocette
