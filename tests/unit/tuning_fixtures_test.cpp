// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "benchmark_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "special_files.h"
#include "tuning/fixtures.h"
#include "tuning/noisy_copy.h"

namespace vocette {
namespace {

using test::fixture_sha256;
using test::make_tone_wav;
using test::write_fixture_manifest;

// Checks that load_fixture hands out PCM samples when manifest.json lists the recording with a
// matching SHA-256 and the file is a complete 16 kHz, mono, 16-bit WAV. The fixture writes two
// tones and a manifest, tests spoil one thing at a time, and error_of turns the outcome into a
// string. The manifest holds a checksum of the file's current bytes, so a test that alters a
// recording has to rewrite the manifest afterwards. Otherwise the checksum error would hide the
// rule under test.
const std::vector<std::string> kGoodFormat = {"-r", "16000", "-c", "1",
                                              "-b", "16",    "-e", "signed-integer"};

class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    // Different lengths tell the two recordings apart.
    ASSERT_TRUE(make_tone_wav(dir_ / "en-short.wav", 0.5, kGoodFormat));
    // At 16,000 samples of two bytes per second, 0.75 s gives 24,000 PCM bytes, against 16,000 for
    // the 0.5 s English tone.
    ASSERT_TRUE(make_tone_wav(dir_ / "zh-short.wav", 0.75, kGoodFormat));
    write_fixture_manifest(
        dir_, {{"en-short.wav", sha("en-short.wav")}, {"zh-short.wav", sha("zh-short.wav")}});
  }
  // Hashes the file as it is now, so call it after the last write to that file.
  std::string sha(const std::string& name) { return fixture_sha256(dir_ / name); }
  // Replaces the whole file and leaves the manifest alone, so a recording changed this way needs a
  // new manifest entry.
  void write_raw(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Folds success into the text "loaded", which lets the case tables give one expected string for
  // either outcome.
  std::string error_of(std::string_view language = "en") {
    auto r = load_fixture(dir_, language);
    return r ? std::string("loaded") : r.error();
  }

  test::ScratchDir scratch_;
  std::filesystem::path dir_;
};

TEST_F(FixtureTest, LoadsTheVerifiedSamplesForTheLanguage) {
  struct Case {
    std::string language;
    std::size_t bytes;
    const char* file;
  };
  // The tags beginning with "zh" pick the Chinese recording and the others fall back to English.
  // "z" and the empty tag show that one too short for the prefix is handled too.
  for (const Case& c : {Case{"en", 16000, "en-short.wav"}, Case{"auto", 16000, "en-short.wav"},
                        Case{"", 16000, "en-short.wav"}, Case{"z", 16000, "en-short.wav"},
                        Case{"zh", 24000, "zh-short.wav"}, Case{"zh-Hans", 24000, "zh-short.wav"},
                        Case{"zh-TW", 24000, "zh-short.wav"}}) {
    SCOPED_TRACE(c.language);
    auto f = load_fixture(dir_, c.language);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->pcm.size(), c.bytes);
    // The checksum returned is that of the WAV file, header included, not of the decoded samples.
    EXPECT_EQ(f->checksum, sha(c.file));
  }
  // The samples are exactly what sox decodes to raw S16LE.
  ASSERT_TRUE(test::run_tool({"sox", (dir_ / "zh-short.wav").string(), "-t", "raw", "-e",
                              "signed-integer", "-b", "16", "-L", (dir_ / "zh.raw").string()}));
  std::ifstream raw(dir_ / "zh.raw", std::ios::binary);
  const std::vector<std::uint8_t> expected{std::istreambuf_iterator<char>(raw),
                                           std::istreambuf_iterator<char>()};
  // Decoding with a separate tool checks the sample values and byte order, which the sizes above
  // cannot show.
  EXPECT_EQ(load_fixture(dir_, "zh").value().pcm, expected);
}

TEST_F(FixtureTest, ManifestRules) {
  const std::string good = sha("en-short.wav");
  std::string upper = good;
  // The cast matters because toupper is undefined for negative values other than EOF, and plain
  // char may be signed.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string manifest;
    const char* expected;
  };
  const std::string entry = R"({"file":"en-short.wav","sha256":")" + good + R"("})";
  const std::string valid = R"({"samples":[)" + entry + "]}";
  std::string oversized = valid + std::string(65537 - valid.size(), ' ');
  std::string at_limit = valid + std::string(65536 - valid.size(), ' ');
  // The two messages separate two stages. A manifest that cannot be used, or that has no entry for
  // the file, is an invalid fixture. An entry that is found but whose hash is not exactly the
  // expected lowercase string is a mismatch. The search stops at the first entry with the right
  // name, so a correct one after a wrong one does not help. Padding with spaces changes the length
  // alone and puts the size limit at 65,536 bytes inclusive.
  for (const Case& c : {
           Case{"at limit", at_limit, "loaded"},
           Case{"65,537 bytes", oversized, "Invalid benchmark fixture"},
           Case{"first entry wins",
                R"({"samples":[)" + entry + R"(,{"file":"en-short.wav","sha256":"00"}]})",
                "loaded"},
           Case{"first entry wrong",
                R"({"samples":[{"file":"en-short.wav","sha256":"00"},)" + entry + "]}",
                "Benchmark checksum mismatch"},
           Case{"capital hex",
                R"({"samples":[{"file":"en-short.wav","sha256":")" + upper + R"("}]})",
                "Benchmark checksum mismatch"},
           Case{"sha not a string", R"({"samples":[{"file":"en-short.wav","sha256":1}]})",
                "Benchmark checksum mismatch"},
           Case{"non-object entries skipped", R"({"samples":[1,"en-short.wav",)" + entry + "]}",
                "loaded"},
           Case{"no entry for the file", R"({"samples":[{"file":"zh-short.wav","sha256":"00"}]})",
                "Invalid benchmark fixture"},
           Case{"samples not an array", R"({"samples":{"file":"en-short.wav"}})",
                "Invalid benchmark fixture"},
           Case{"no samples", R"({"version":1})", "Invalid benchmark fixture"},
           Case{"not JSON", "{samples:", "Invalid benchmark fixture"},
           Case{"NUL after the object", valid + std::string("\0garbage", 8),
                "Invalid benchmark fixture"},
           Case{"too deep", std::string(200, '[') + std::string(200, ']'),
                "Invalid benchmark fixture"},
       }) {
    SCOPED_TRACE(c.name);
    // The recordings stay as SetUp made them, so each outcome comes from the manifest text.
    write_raw("manifest.json", c.manifest);
    EXPECT_EQ(error_of(), c.expected);
  }
  std::filesystem::remove(dir_ / "manifest.json");
  EXPECT_EQ(error_of(), "Invalid benchmark fixture");
}

TEST_F(FixtureTest, AudioFormatRules) {
  struct Case {
    const char* name;
    std::vector<std::string> format;
  };
  // Each row leaves the accepted format in channels, rate or sample size; the 8-bit and float rows
  // change the encoding as well.
  for (const Case& c : {
           Case{"stereo", {"-r", "16000", "-c", "2", "-b", "16", "-e", "signed-integer"}},
           Case{"48 kHz", {"-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer"}},
           Case{"8-bit", {"-r", "16000", "-c", "1", "-b", "8", "-e", "unsigned-integer"}},
           Case{"24-bit", {"-r", "16000", "-c", "1", "-b", "24", "-e", "signed-integer"}},
           Case{"32-bit float", {"-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point"}},
       }) {
    SCOPED_TRACE(c.name);
    // Removing the good recording first means it cannot be mistaken for the output of this round.
    std::filesystem::remove(dir_ / "en-short.wav");
    ASSERT_TRUE(make_tone_wav(dir_ / "en-short.wav", 0.5, c.format));
    // With a fresh checksum the file gets past the hash comparison, so the message expected below
    // is the one for a bad format.
    write_fixture_manifest(dir_, {{"en-short.wav", sha("en-short.wav")}});
    EXPECT_EQ(error_of(), "Invalid benchmark fixture");
  }
  // The checksum is right for these bytes, so it is the decoding that has to refuse them.
  write_raw("en-short.wav", "RIFF but not really a wave file");
  write_fixture_manifest(dir_, {{"en-short.wav", sha("en-short.wav")}});
  EXPECT_EQ(error_of(), "Invalid benchmark fixture");
  // The manifest still lists the recording, so this is a missing file rather than a missing entry.
  std::filesystem::remove(dir_ / "en-short.wav");
  EXPECT_EQ(error_of(), "Invalid benchmark fixture");
}

// A FIFO without a writer in place of the manifest or the recording used to hold the
// load (and the recognition thread with it) until someone wrote.
TEST_F(FixtureTest, NonRegularFilesAreInvalidAtOnce) {
  for (const char* name : {"manifest.json", "en-short.wav"}) {
    // The second round puts a symbolic link in front of the FIFO, which must be refused just the
    // same.
    for (bool via_link : {false, true}) {
      SCOPED_TRACE(std::string(name) + (via_link ? " behind a link" : ""));
      std::filesystem::remove(dir_ / name);
      ASSERT_TRUE(test::make_special_file(dir_ / name, {test::SpecialKind::Fifo, via_link}));
      EXPECT_EQ(error_of(), "Invalid benchmark fixture");
      // The FIFO or link has to go before SetUp runs again. Otherwise the setup would open it for
      // writing and could block for want of a reader. The target exists in the link round alone,
      // and remove does not mind a path that is absent.
      std::filesystem::remove(dir_ / name);
      std::filesystem::remove(dir_ / (std::string(name) + ".target"));
      // Called by hand to restore both recordings and the manifest, so the next round starts with
      // one bad file and not two.
      SetUp();
    }
  }
}

TEST_F(FixtureTest, FixtureFileSizeLimit) {
  // 1,048,576 bytes is the limit; a 33 s recording is well over it.
  ASSERT_TRUE(make_tone_wav(dir_ / "en-short.wav", 33.0, kGoodFormat));
  // 33 s at 32,000 bytes per second plus the 44-byte header is 1,056,044 bytes. The format and the
  // checksum are both good, which leaves the size as the reason for refusal.
  write_fixture_manifest(dir_, {{"en-short.wav", sha("en-short.wav")}});
  EXPECT_EQ(error_of(), "Invalid benchmark fixture");
}

// A cut-off copy whose checksum was taken after the cut: libsndfile would quietly load
// the shorter recording, and the benchmark would time less audio than it believes. It
// would also drop the half sample of a data chunk of odd length without a word.
TEST_F(FixtureTest, IncompleteDataChunkIsInvalid) {
  // sox writes RIFF, "fmt " (16 bytes) and "data" in that order: 44 header bytes.
  ASSERT_TRUE(make_tone_wav(dir_ / "tone.wav", 1.0, kGoodFormat));
  std::ifstream in(dir_ / "tone.wav", std::ios::binary);
  const std::string tone{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // These two assertions guard the fixed offsets used below. If the header were laid out
  // differently, the pieces cut from it would be wrong.
  ASSERT_EQ(tone.size(), 44u + 32'000u);
  ASSERT_EQ(tone.substr(36, 4), "data");
  // Skips the 12 bytes of "RIFF", size and "WAVE", then takes the format chunk: 8 bytes of name
  // and size plus 16 of content.
  const std::string riff_and_fmt = tone.substr(12, 24);
  const std::string data_chunk = tone.substr(36);  // declares and holds 32,000 bytes

  // Writes the low byte first, as RIFF sizes require: 32,000 is 0x7D00 and becomes 00 7D 00 00.
  auto le32 = [](std::size_t n) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return b;
  };
  // A whole RIFF file around the chunks, then `cut` bytes taken off its end.
  auto wav = [&](const std::string& chunks, std::size_t cut) {
    // The RIFF size covers "WAVE" and the chunks, hence the added 4. It is computed before the
    // cut, so a shortened file still declares its full length.
    std::string file = "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks;
    return file.substr(0, file.size() - cut);
  };
  // The chunk declares 3 bytes but occupies 4, since RIFF pads odd chunks to an even length
  // without counting the pad. A reader that forgets the pad would look for "data" one byte early.
  const std::string odd_chunk = "junk" + le32(3) + std::string("abc\0", 4);
  const std::string list_chunk = "LIST" + le32(4) + "INFO";

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  // The first three rows declare 32,000 data bytes and hold 1,000, 31,999 and none. The
  // half-sample row is complete: substr(8) drops the old name and size, then one extra data byte
  // and a pad byte follow a declared 32,001. Its odd length alone must get it refused. The last
  // three rows hold the data in full and must load.
  for (const Case& c : {
           Case{"1,000 of 32,000 data bytes", wav(riff_and_fmt + data_chunk, 31'000),
                "Invalid benchmark fixture"},
           Case{"one data byte short", wav(riff_and_fmt + data_chunk, 1),
                "Invalid benchmark fixture"},
           Case{"no data bytes", wav(riff_and_fmt + data_chunk, 32'000),
                "Invalid benchmark fixture"},
           Case{"half a sample at the end",
                wav(riff_and_fmt + "data" + le32(32'001) + data_chunk.substr(8) + "\x01" +
                        std::string(1, '\0'),
                    0),
                "Invalid benchmark fixture"},
           Case{"whole", wav(riff_and_fmt + data_chunk, 0), "loaded"},
           Case{"a chunk after the data", wav(riff_and_fmt + data_chunk + list_chunk, 0), "loaded"},
           Case{"odd-sized chunk before the data", wav(riff_and_fmt + odd_chunk + data_chunk, 0),
                "loaded"},
       }) {
    SCOPED_TRACE(c.name);
    write_raw("en-short.wav", c.bytes);
    // The hash is taken after the cut, so it matches and cannot be what catches the damage.
    write_fixture_manifest(dir_, {{"en-short.wav", sha("en-short.wav")}});
    EXPECT_EQ(error_of(), c.expected);
    if (std::string(c.expected) == "loaded") {
      // Extra chunks before or after the data must not leak into the samples.
      EXPECT_EQ(load_fixture(dir_, "en").value().pcm.size(), 32'000u);
    }
  }
}

TEST_F(FixtureTest, EmptyDataChunkLoadsButHasNoNoisyCopy) {
  // A canonical 44-byte header: PCM, mono, 16 kHz, 16-bit, data size 0.
  const unsigned char header[44] = {'R', 'I', 'F',  'F',  36,  0,   0,   0,    'W', 'A', 'V',
                                    'E', 'f', 'm',  't',  ' ', 16,  0,   0,    0,   1,   0,
                                    1,   0,   0x80, 0x3e, 0,   0,   0,   0x7d, 0,   0,   2,
                                    0,   16,  0,    'd',  'a', 't', 'a', 0,    0,   0,   0};
  // The explicit length is needed because the header contains zero bytes, which would end a C
  // string early.
  write_raw("en-short.wav", std::string(reinterpret_cast<const char*>(header), sizeof header));
  write_fixture_manifest(dir_, {{"en-short.wav", sha("en-short.wav")}});
  auto f = load_fixture(dir_, "en");
  // Here the header itself declares no data, so the file is complete. That sets it apart from the
  // "no data bytes" case, where 32,000 were promised.
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_TRUE(f->pcm.empty());
  // Loading accepts an empty recording, so noisy_copy has to refuse it with an error of its own.
  auto noisy = noisy_copy(f->pcm);
  ASSERT_FALSE(noisy.has_value());
  EXPECT_EQ(noisy.error(), "Expected nonempty S16LE PCM");
}

}  // namespace
}  // namespace vocette
