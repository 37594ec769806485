// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmark recordings for tests: real WAV files made with espeak-ng and sox
// (speech_fixture.h) and a manifest with their real SHA-256 checksums.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vocette::test {

// SHA-256 of a file's bytes, lowercase hex.
std::string fixture_sha256(const std::filesystem::path& file);

// A sine tone made by sox: `format` are sox output options, e.g.
// {"-r","16000","-c","1","-b","16","-e","signed-integer"}.
std::expected<void, std::string> make_tone_wav(const std::filesystem::path& out, double seconds,
                                               const std::vector<std::string>& format);

// Writes manifest.json with {"samples":[{"file":..,"sha256":..},...]} in the given order.
void write_fixture_manifest(const std::filesystem::path& dir,
                            const std::vector<std::pair<std::string, std::string>>& file_sha);

// en-short.wav (English speech), zh-short.wav (Mandarin speech) and their manifest.
std::expected<void, std::string> make_benchmark_fixtures(const std::filesystem::path& dir);

}  // namespace vocette::test
