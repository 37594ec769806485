// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_fixture.h"

#include <glib.h>

#include <system_error>
#include <vector>

#include "run_tool.h"

namespace vocette::test {
namespace {

// sox output options of every file made here.
const std::vector<std::string> kFormat = {"-r", "16000", "-c", "1",
                                          "-b", "16",    "-e", "signed-integer"};

// Writes a decimal point in every locale, where printf could write a comma that sox would not read
// as a fraction. 0.5 becomes "0.500"; anything finer than a millisecond is rounded away.
std::string seconds_text(double s) {
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buf, sizeof buf, "%.3f", s);
}

// espeak-ng with `espeak_options`, then sox into the common format with `effects`.
std::expected<void, std::string> speak(const std::filesystem::path& out, const std::string& text,
                                       const std::vector<std::string>& espeak_options,
                                       const std::vector<std::string>& effects) {
  auto raw = out;
  raw += ".espeak.wav";
  std::vector<std::string> espeak = {"espeak-ng"};
  espeak.insert(espeak.end(), espeak_options.begin(), espeak_options.end());
  espeak.insert(espeak.end(), {"-w", raw.string(), text});
  if (auto r = run_tool(espeak); !r) return std::unexpected(r.error());
  std::vector<std::string> sox = {"sox", raw.string()};
  sox.insert(sox.end(), kFormat.begin(), kFormat.end());
  // sox applies the format options in front of a file name to that file, and takes what follows
  // the output name as effects, so the order of these inserts matters.
  sox.push_back(out.string());
  sox.insert(sox.end(), effects.begin(), effects.end());
  auto converted = run_tool(sox);
  std::error_code ignored;
  // Done before the result of sox is looked at, so the intermediate file goes whether or not the
  // conversion worked. A failed removal is ignored and does not hide that result.
  std::filesystem::remove(raw, ignored);
  if (!converted) return std::unexpected(converted.error());
  return {};
}

}  // namespace

std::optional<std::string> speech_unavailable_reason() {
  // soxi is needed only by make_padded_speech_wav, but its absence rules out speech altogether, so
  // callers have one check to make.
  return missing_tool({"espeak-ng", "sox", "soxi"});
}

std::expected<void, std::string> make_speech_wav(const std::filesystem::path& out,
                                                 const std::string& text,
                                                 const std::string& voice) {
  return speak(out, text, {"-v", voice}, {});
}

std::expected<double, std::string> make_padded_speech_wav(const std::filesystem::path& out,
                                                          const std::string& text, double lead_s,
                                                          double trail_s) {
  // Trims espeak's own leading and trailing silence so the padding is exactly what we ask.
  if (auto r = speak(
          out, text, {"-v", "en-us", "-s", "150"},
          {"silence", "1", "0.01", "0.1%", "reverse", "silence", "1", "0.01", "0.1%", "reverse"});
      !r) {
    return std::unexpected(r.error());
  }
  // Measured after the trimming and before the padding, so the length is that of the speech alone.
  auto length = run_tool({"soxi", "-D", out.string()});
  if (!length) return std::unexpected(length.error());
  // Reads a decimal point in every locale and stops at the line end that follows the number.
  const double speech_s = g_ascii_strtod(length->out.c_str(), nullptr);
  // sox cannot write to the file it is reading, so the padded audio goes to a second file, which
  // then replaces the first.
  auto padded = out;
  padded += ".padded.wav";
  if (auto p = run_tool({"sox", out.string(), padded.string(), "pad", seconds_text(lead_s),
                         seconds_text(trail_s)});
      !p) {
    return std::unexpected(p.error());
  }
  std::filesystem::rename(padded, out);
  return speech_s;
}

std::expected<void, std::string> make_silence_wav(const std::filesystem::path& out,
                                                  double seconds) {
  // -n stands for an input without a file, which gives silence without end; trim cuts it to the
  // wanted length.
  std::vector<std::string> sox = {"sox", "-n"};
  sox.insert(sox.end(), kFormat.begin(), kFormat.end());
  sox.insert(sox.end(), {out.string(), "trim", "0", seconds_text(seconds)});
  if (auto r = run_tool(sox); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace vocette::test
