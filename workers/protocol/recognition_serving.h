// SPDX-License-Identifier: GPL-3.0-or-later
// What every recognition and speech-detection worker does around its engine: the command
// line, the ready and error lines, the request loop with its cancellation, the figures
// every answer carries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pipe_io.h"

namespace vocette::reference {

// ggml prints a backtrace on stdout (the protocol channel) when an assertion fails and
// gdb is installed; a worker dies quietly instead. Call first thing in main.
void disable_engine_backtraces();

nlohmann::json error_line(const std::string& message);

// A start that cannot go on: the daemon reads the error line, a person reads stderr.
// Returns the exit status, 1.
int refuse_start(std::string_view program, const std::string& message);

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes);

// Milliseconds of audio in a request of 16 kHz 16-bit samples.
double audio_ms(const std::vector<std::uint8_t>& payload);

// Refuses a recognition request that holds no whole sample; nullopt when it is fine.
std::optional<nlohmann::json> malformed_recognition_request(
    const std::vector<std::uint8_t>& payload);

struct RecognitionArgs {
  std::string model;
  std::string language;
  unsigned threads = 1;
  unsigned candidates = 5;
  bool gpu = false;
  bool no_fallback = false;
  bool no_flash_attn = false;
};

// MODEL LANGUAGE THREADS BACKEND CANDIDATES [--no-fallback] [--no-flash-attn]; the usage
// text names `program` (and its --vad form when `vad` is set).
std::expected<RecognitionArgs, std::string> parse_recognition_args(
    std::string_view program, bool vad, const std::vector<std::string_view>& args);

// Figures every recognition answer carries, whichever the engine. A GPU's name goes
// under "device", for people reading the worker's lines (the daemon keeps only "backend").
nlohmann::json recognition_metrics(const RecognitionArgs& args, const char* backend,
                                   nlohmann::json extra, const std::string& device = {});

// Answers every request with `answer` until end of input. An answer that finds SIGUSR1
// set is replaced by the cancel acknowledgement, which is what the daemon waits for.
// `between` runs after each answer has gone out, while no request waits.
template <typename Answer, typename Between = void (*)()>
int serve(
    Answer&& answer, Between between = [] {}) {
  RequestReader reader;
  std::vector<std::uint8_t> payload;
  for (;;) {
    const auto result = reader.next(payload);
    if (result == RequestReader::Result::EndOfInput) return 0;
    nlohmann::json line =
        result == RequestReader::Result::TooLarge
            ? error_line("The request is larger than any audio this worker accepts.")
            : answer(payload);
    if (cancel_requested()) line = {{"status", "cancelled"}};
    if (!write_line(line)) return 1;
    clear_cancel();
    between();
  }
}

}  // namespace vocette::reference
