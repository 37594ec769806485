// SPDX-License-Identifier: GPL-3.0-or-later
#include "corpus.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "run_tool.h"
#include "tuning/fixtures.h"
#include "tuning/read_bounded.h"

namespace vocette::demo {
namespace fs = std::filesystem;
namespace {

// A minute of audio, longer than any recording here.
constexpr std::size_t kRecordingLimit = 60 * 32000 + 4096;

// Holds only pointers to string literals, which lets the table below be constexpr.
struct HumanRecording {
  const char* name;
  const char* file;  // under kHumanRecordings
  const char* words;
};

// The transcripts shipped with the recordings (librivox/transcription,
// cards/cards.transcription); goforward's words are in the package's own tests.
constexpr std::array kHuman = {
    HumanRecording{"goforward", "goforward.raw", "go forward ten meters"},
    HumanRecording{"austen 0870", "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                   "and mister john dashwood had then leisure to consider how much there might "
                   "be prudently in his power to do for them"},
    HumanRecording{"austen 0880", "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
                   "he was not an ill disposed young man"},
    HumanRecording{"austen 0890", "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
                   "unless to be rather cold hearted and rather selfish is to be ill disposed"},
    HumanRecording{"austen 0920", "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
                   "had he married a more a amiable woman he might have been made still more "
                   "respectable than he was"},
    HumanRecording{"austen 0930", "librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
                   "he might even have been made amiable himself"},
    HumanRecording{"cards 001", "cards/001.wav", "ten of clubs"},
    HumanRecording{"cards 002", "cards/002.wav", "four queen of clubs"},
    HumanRecording{"cards 003", "cards/003.wav", "seven of clubs"},
    HumanRecording{"cards 004", "cards/004.wav", "five five"},
    HumanRecording{"cards 005", "cards/005.wav", "eight of spades four of clubs seven of hearts"},
};

// Everyday dictation, spread over flite's four voices.
constexpr std::array<std::pair<const char*, const char*>, 8> kFlite = {{
    {"slt", "please send me the report by friday"},
    {"rms", "the meeting has been moved to next tuesday afternoon"},
    {"awb", "can you call me when you get home"},
    {"kal16", "i will be there in about ten minutes"},
    {"slt", "thank you for your help with the project"},
    {"rms", "we need to buy milk bread and eggs"},
    {"awb", "the train leaves the station at seven thirty"},
    {"kal16", "let us meet for lunch tomorrow"},
}};

}  // namespace

// One file stands for the whole recordings package, and the tools are looked at only once it is
// found. make_corpus() asks here first, so a caller gets the same reason from both.
std::optional<std::string> corpus_unavailable_reason() {
  if (!fs::exists(fs::path(kHumanRecordings) / "goforward.raw"))
    return "the human recordings are missing: install the pocketsphinx-testdata package";
  return test::missing_tool({"flite", "sox"});
}

// All or nothing: the first tool that fails ends the call with its error. On success the human
// recordings come first, then the flite sentences, each in table order.
std::expected<std::vector<Recording>, std::string> make_corpus(const fs::path& dir) {
  if (auto reason = corpus_unavailable_reason()) return std::unexpected(*reason);
  std::error_code ec;
  // The error code is not looked at here; if the directory cannot be made, the first tool that
  // writes into it fails and its error is returned.
  fs::create_directories(dir, ec);
  std::vector<Recording> out;
  const fs::path human_dir = kHumanRecordings;
  for (const auto& h : kHuman) {
    fs::path source = human_dir / h.file;
    fs::path wav = source;
    // A raw file has no header, so it is converted: goforward.raw becomes goforward.wav in the
    // target directory. For the others the returned path points into the installed package, so
    // callers must not change or delete those files.
    if (source.extension() == ".raw") {
      wav = dir / (source.stem().string() + ".wav");
      // Options placed before the source describe the input to sox, which cannot learn rate,
      // width, sign or byte order (-L, little-endian) from headerless data.
      auto converted =
          test::run_tool({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e",
                          "signed-integer", "-L", source.string(), wav.string()});
      if (!converted) return std::unexpected(converted.error());
    }
    out.push_back({h.name, "human", wav, h.words});
  }
  int n = 0;
  for (const auto& [voice, words] : kFlite) {
    // Counts across all voices, because each voice speaks more than one sentence. The fifth
    // sentence becomes "flite slt 5" in flite-5.wav, distinct from "flite slt 1".
    ++n;
    // The direct output of flite goes to a separate name because sox reads it while writing the
    // final file.
    const fs::path raw = dir / ("flite-" + std::to_string(n) + ".raw.wav");
    const fs::path wav = dir / ("flite-" + std::to_string(n) + ".wav");
    auto spoken = test::run_tool({"flite", "-voice", voice, "-t", words, "-o", raw.string()});
    if (!spoken) return std::unexpected(spoken.error());
    // flite's 8 kHz voices are brought to the one format, like every other recording.
    auto converted = test::run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16",
                                     "-e", "signed-integer", wav.string()});
    if (!converted) return std::unexpected(converted.error());
    // Only the converted file is needed from here on; a failed removal is ignored because the
    // corpus is complete without it.
    fs::remove(raw, ec);
    out.push_back({std::string("flite ") + voice + " " + std::to_string(n), "flite", wav, words});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_pcm(const fs::path& wav) {
  // The limit comes to 1,924,096 bytes: 60 seconds of 16,000 two-byte samples, plus 4096 bytes.
  auto bytes = read_bounded(wav, kRecordingLimit);
  if (!bytes) return std::unexpected("cannot read " + wav.string() + ": " + bytes.error());
  auto pcm = decode_wav(*bytes);
  // The decoder's empty result is turned into a message that names the file and the one format
  // accepted.
  if (!pcm) return std::unexpected(wav.string() + " is not a 16 kHz mono 16-bit WAV file");
  return pcm;
}

}  // namespace vocette::demo
