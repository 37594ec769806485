// SPDX-License-Identifier: GPL-3.0-or-later
// Real spoken audio for tests, synthesised on the spot with espeak-ng and shaped with
// sox, so no recording has to be kept in the repository. Every file is a 16 kHz mono
// S16LE WAV.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vocette::test {

// Why speech cannot be synthesised on this machine, or nothing.
std::optional<std::string> speech_unavailable_reason();

// `text` spoken by the espeak-ng `voice` ("en", "cmn", ...), with the short silence
// espeak-ng itself puts around it.
std::expected<void, std::string> make_speech_wav(const std::filesystem::path& out,
                                                 const std::string& text, const std::string& voice);

// `text` spoken in US English at 150 words a minute with espeak-ng's own silence trimmed,
// then exactly `lead_s` seconds of silence before and `trail_s` after it. Returns the
// speech's own length in seconds.
std::expected<double, std::string> make_padded_speech_wav(const std::filesystem::path& out,
                                                          const std::string& text, double lead_s,
                                                          double trail_s);

// A WAV file of silence of the given length.
std::expected<void, std::string> make_silence_wav(const std::filesystem::path& out, double seconds);

}  // namespace vocette::test
