// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark recordings: loaded for a language, verified against the manifest's
// checksum and checked to be 16 kHz mono 16-bit PCM.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocette {

inline constexpr std::string_view kInvalidFixture = "Invalid benchmark fixture";
inline constexpr std::string_view kFixtureChecksumMismatch = "Benchmark checksum mismatch";
inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::size_t kFixtureFileLimit = 1048576;

struct Fixture {
  std::vector<std::uint8_t> pcm;  // S16LE, 16 kHz mono
  std::string checksum;           // verified SHA-256, lowercase hex
};

// "zh-short.wav" for languages of two or more bytes starting with "zh", else "en-short.wav".
std::string_view fixture_file_for(std::string_view language);

// The samples of a WAV file held in memory, as S16LE bytes, when it is 16-bit integer
// PCM, mono, 16 kHz, with its whole data chunk; otherwise "Invalid benchmark fixture".
std::expected<std::vector<std::uint8_t>, std::string> decode_wav(
    std::span<const std::uint8_t> bytes);

std::expected<Fixture, std::string> load_fixture(const std::filesystem::path& fixture_dir,
                                                 std::string_view language);

}  // namespace vocette
