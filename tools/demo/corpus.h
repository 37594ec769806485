// SPDX-License-Identifier: GPL-3.0-or-later
// The recordings the demo dictates: human speech from Debian's pocketsphinx test data and
// sentences spoken by flite's synthetic voices, each with the words that were spoken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocette::demo {

struct Recording {
  std::string name;           // "goforward", "flite slt 1", ...
  std::string source;         // "human" or "flite"
  std::filesystem::path wav;  // 16 kHz mono 16-bit
  std::string words;          // what was said, lower case
};

// Where Debian's pocketsphinx-testdata puts its recordings.
inline constexpr const char* kHumanRecordings = "/usr/share/pocketsphinx/test/data";

// Why the corpus cannot be made here (a missing package or tool), or nothing.
std::optional<std::string> corpus_unavailable_reason();

// Makes the flite sentences and converts the raw human recording into `dir`; the human
// WAV files are used where they lie.
std::expected<std::vector<Recording>, std::string> make_corpus(const std::filesystem::path& dir);

// The S16LE samples of a 16 kHz mono 16-bit WAV file.
std::expected<std::vector<std::uint8_t>, std::string> read_pcm(const std::filesystem::path& wav);

}  // namespace vocette::demo
