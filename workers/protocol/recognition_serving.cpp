// SPDX-License-Identifier: GPL-3.0-or-later
#include "recognition_serving.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "peak_rss.h"

namespace vocette::reference {
namespace {

// Supplies the parts of a worker that do not depend on its engine: parsing the command line,
// turning payload bytes into samples, and building the JSON for errors and metrics. Bad arguments
// come back as a message, which the start-up refusal can print and send. A payload should pass the
// malformed check before it is converted, since the conversion drops an odd last byte.
std::optional<unsigned> parse_count(std::string_view text, unsigned low, unsigned high) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All of the text must be the number: "8x" stops early, "-1" does not parse as unsigned, and 300
  // is outside 1 to 256.
  if (ec != std::errc() || p != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void disable_engine_backtraces() {
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
}

nlohmann::json error_line(const std::string& message) {
  return {{"status", "error"}, {"error", message}};
}

int refuse_start(std::string_view program, const std::string& message) {
  // The precision limits the print to the view, which need not end in a null character.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               message.c_str());
  write_line(error_line(message));
  return 1;
}

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: bytes 34 12 give 0x1234, and ff ff gives 65535, which the cast
    // turns into -1.
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

double audio_ms(const std::vector<std::uint8_t>& payload) {
  // 16 samples make a millisecond, so 32,000 bytes are 16,000 samples and 1000 ms.
  return static_cast<double>(payload.size() / 2) / 16.0;
}

std::optional<nlohmann::json> malformed_recognition_request(
    const std::vector<std::uint8_t>& payload) {
  if (!payload.empty() && payload.size() % 2 == 0) return std::nullopt;
  return error_line("A recognition request must hold whole 16-bit samples; got " +
                    std::to_string(payload.size()) + " bytes.");
}

std::expected<RecognitionArgs, std::string> parse_recognition_args(
    std::string_view program, bool vad, const std::vector<std::string_view>& args) {
  const std::string name(program);
  const std::string usage = "Usage: " + name +
                            " MODEL LANGUAGE THREADS BACKEND CANDIDATES "
                            "[--no-fallback] [--no-flash-attn]" +
                            (vad ? ", or " + name + " --vad MODEL." : ".");
  if (args.size() < 5) return std::unexpected(usage);
  RecognitionArgs parsed{std::string(args[0]), std::string(args[1])};
  // Options are accepted only after the five positional arguments, and an unknown one is reported
  // before the numbers are checked.
  for (std::size_t i = 5; i < args.size(); ++i) {
    if (args[i] == "--no-fallback") {
      parsed.no_fallback = true;
    } else if (args[i] == "--no-flash-attn") {
      parsed.no_flash_attn = true;
    } else {
      return std::unexpected("Unknown option \"" + std::string(args[i]) + "\". " + usage);
    }
  }
  const auto threads = parse_count(args[2], 1, 256);
  if (!threads) return std::unexpected("The thread count must be a number from 1 to 256.");
  parsed.threads = *threads;
  if (args[3] != "cpu" && args[3] != "gpu") {
    return std::unexpected(std::string("The backend must be \"cpu\" or \"gpu\"."));
  }
  parsed.gpu = args[3] == "gpu";
  const auto candidates = parse_count(args[4], 1, 5);
  if (!candidates) {
    return std::unexpected(std::string("The candidate count must be a number from 1 to 5."));
  }
  parsed.candidates = *candidates;
  return parsed;
}

nlohmann::json recognition_metrics(const RecognitionArgs& args, const char* backend,
                                   nlohmann::json extra, const std::string& device) {
  nlohmann::json m = {{"backend", backend},
                      {"engine", "resident"},
                      {"peak_rss_mib", peak_rss_mib()},
                      {"threads", args.threads}};
  if (!device.empty()) m["device"] = device;
  // A key in extra replaces the same key set above, so a caller can override a common figure.
  m.update(extra);
  return m;
}

}  // namespace vocette::reference
