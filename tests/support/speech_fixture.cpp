#include "speech_fixture.h"

#include <glib.h>

#include <cstdlib>
#include <vector>

namespace vocette::test {
namespace {

std::expected<std::string, std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &out, &err, &status, &error);
  std::string stdout_text = out ? out : "";
  std::string stderr_text = err ? err : "";
  g_free(out);
  g_free(err);
  if (!ok) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(argv[0] + ": " + message);
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return std::unexpected(argv[0] + " failed: " + stderr_text);
  }
  // sox prints its measurements on standard error.
  return stdout_text + stderr_text;
}

std::string seconds_text(double s) {
  gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buf, sizeof buf, "%.3f", s);
}

}  // namespace

std::optional<std::string> speech_unavailable_reason() {
  for (const char* program : {"espeak-ng", "sox", "soxi"}) {
    gchar* found = g_find_program_in_path(program);
    bool ok = found != nullptr;
    g_free(found);
    if (!ok) return std::string(program) + " is not installed (scripts/setup installs it)";
  }
  return std::nullopt;
}

std::expected<double, std::string> make_speech_wav(const std::filesystem::path& out,
                                                   const std::string& text, double lead_s,
                                                   double trail_s) {
  auto raw = out;
  raw += ".espeak.wav";
  if (auto r = run({"espeak-ng", "-v", "en-us", "-s", "150", "-w", raw.string(), text}); !r) {
    return std::unexpected(r.error());
  }
  // Trims espeak's own leading and trailing silence so the padding is exactly what we ask.
  auto r = run({"sox",  raw.string(), "-r",     "16000",          "-c",         "1",
                "-b",   "16",         "-e",     "signed-integer", out.string(), "silence",
                "1",    "0.01",       "0.1%",   "reverse",        "silence",    "1",
                "0.01", "0.1%",       "reverse"});
  std::filesystem::remove(raw);
  if (!r) return std::unexpected(r.error());
  auto length = run({"soxi", "-D", out.string()});
  if (!length) return std::unexpected(length.error());
  double speech_s = g_ascii_strtod(length->c_str(), nullptr);
  auto padded = out;
  padded += ".padded.wav";
  if (auto p = run({"sox", out.string(), padded.string(), "pad", seconds_text(lead_s),
                    seconds_text(trail_s)});
      !p) {
    return std::unexpected(p.error());
  }
  std::filesystem::rename(padded, out);
  return speech_s;
}

std::expected<void, std::string> make_silence_wav(const std::filesystem::path& out,
                                                  double seconds) {
  auto r = run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                out.string(), "trim", "0", seconds_text(seconds)});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vocette::test
