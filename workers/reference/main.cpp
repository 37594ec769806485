// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-reference-worker: the recognition and speech-detection worker of the daemon's
// pipe protocol. The model file picks the engine: a ggml file goes to whisper.cpp (Whisper
// or its Silero detector), our settings files to pocketsphinx or WebRTC. See README.md.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_serving.h"
#include "ggml_model.h"
#include "gpu_backend.h"
#include "peak_rss.h"
#include "pipe_io.h"
#include "recognition.h"
#include "recognition_serving.h"
#include "silero_detection.h"
#include "speech_detection.h"
#include "whisper_recognition.h"
#include "worker_wire.h"

namespace vocette::reference {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Turns the command line into a running worker for one role and one engine. The main function
// records the start time and installs the signal handlers, then takes the speech-detection path
// for "--vad" and the recognition path otherwise; each path looks at the model's magic bytes to
// choose its engine. Whichever engine is chosen, the order is the same: check and load, write the
// "ready" line, then hand callbacks to a serving loop that turns each payload into a JSON answer.
// A failure before "ready" goes through refuse_start, while later ones are answered per request.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr std::string_view kProgram = "vocette-reference-worker";

// Supplies the program name to the two-argument function of the same name. The run functions
// return its result, so it ends up as the exit code of the process.
int refuse_start(const std::string& message) {
  return vocette::reference::refuse_start(kProgram, message);
}

// The model passes the structural check before whisper.cpp reads it: the engine aborts on
// some broken files and loads others into a recognizer that never says a word.
std::expected<GgmlModelInfo, std::string> checked_ggml_model(const std::string& path,
                                                             GgmlModelKind kind) {
  return inspect_ggml_model(path, kind);
}

json speech_probability_answer(const std::vector<std::uint8_t>& payload,
                               const auto& probability_of) {
  // The size is checked before the bytes become samples, so the callback only ever sees full
  // frames: 512 samples of two bytes each make 1024.
  if (payload.size() != kSpeechFrameBytes) {
    return error_line(
        "A speech-detection request must hold exactly 512 samples (1024 bytes), not " +
        std::to_string(payload.size()) + " bytes.");
  }
  return probability_of(samples_of(payload));
}

// Both detection engines announce themselves here, so they send the same line. A false result
// makes the caller exit with 1 instead of serving.
bool write_vad_ready(Clock::time_point start) {
  return write_line({{"metrics", {{"engine", "vad"}, {"load_ms", ms_since(start)}}},
                     {"mode", "vad"},
                     {"status", "ready"}});
}

int run_silero_detection(const std::string& model_path, Clock::time_point start) {
  auto info = checked_ggml_model(model_path, GgmlModelKind::SileroDetection);
  if (!info) return refuse_start(info.error());
  auto detector = SileroDetector::load(model_path);
  if (!detector) return refuse_start(detector.error());
  if (!write_vad_ready(start)) return 1;
  // The callbacks hold the detector by reference, so it has to stay a local of this function for
  // as long as serve runs. The same detector takes every frame, in order, because its state
  // carries over.
  return serve([&](const std::vector<std::uint8_t>& payload) -> json {
    return speech_probability_answer(payload, [&](const std::vector<std::int16_t>& frame) {
      auto p = detector->probability(frame);
      // A frame that fails becomes the answer to that request; it is not a reason to leave the
      // loop.
      if (!p) return error_line(p.error());
      return json{{"probability", *p}, {"status", "success"}};
    });
  });
}

int run_speech_detection(const std::string& model_path, Clock::time_point start) {
  // The magic bytes decide, not the file name. Anything without them is parsed as a settings file,
  // whose reader then reports what is wrong with it.
  if (has_ggml_magic(model_path)) return run_silero_detection(model_path, start);
  auto settings = load_speech_detection_settings(model_path);
  if (!settings) return refuse_start(settings.error());
  auto scorer = SpeechScorer::create(*settings);
  if (!scorer) return refuse_start(scorer.error());
  if (!write_vad_ready(start)) return 1;
  return serve([&](const std::vector<std::uint8_t>& payload) -> json {
    return speech_probability_answer(payload, [&](const std::vector<std::int16_t>& frame) {
      return json{{"probability", scorer->score(frame)}, {"status", "success"}};
    });
  });
}

bool is_english(std::string_view language) {
  std::string lower(language);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches a whole code or a code followed by a region: "EN-us" becomes "en-us" and passes, while
  // "english" does not.
  return lower == "auto" || lower == "en" || lower.rfind("en-", 0) == 0 ||
         lower.rfind("en_", 0) == 0;
}

int run_whisper_recognition(const RecognitionArgs& args, Clock::time_point start) {
  auto info = checked_ggml_model(args.model, GgmlModelKind::WhisperRecognition);
  if (!info) return refuse_start(info.error());
  // Everything but the GPU choice is fixed by the arguments, so the loader below can build
  // matching options for whichever backend it is called with.
  const auto options = [&](bool gpu) {
    return WhisperOptions{.language = args.language,
                          .threads = static_cast<int>(args.threads),
                          .candidates = static_cast<int>(args.candidates),
                          .fallback = !args.no_fallback,
                          .flash_attention = !args.no_flash_attn,
                          .gpu = gpu};
  };
  auto placed = load_on_backend<WhisperRecognizer>(
      args.gpu,
      [&](bool gpu) {
        return WhisperRecognizer::load(args.model, options(gpu), info->multilingual);
      },
      [](WhisperRecognizer& r) { return r.warm_up(); });
  if (!placed) return refuse_start(placed.error());
  // Both references point into placed, which must therefore outlive the serving call below.
  WhisperRecognizer& recognizer = placed->engine;
  const BackendChoice& backend = placed->backend;
  const auto metrics = [&](json extra) {
    return recognition_metrics(args, backend.word(), std::move(extra), backend.device);
  };
  // Measured from the start of main and after placement, so it includes the time load_on_backend
  // spent, warm-up too if it ran.
  json ready = {{"load_ms", ms_since(start)}};
  if (backend.gpu) ready["warm_up_ms"] = placed->warm_up_ms;
  if (!write_line({{"metrics", metrics(ready)}, {"status", "ready"}})) return 1;
  return serve_engine<WhisperTranscript>(
      backend,
      [&recognizer](const std::vector<std::int16_t>& samples, const std::atomic<bool>& abort) {
        return recognizer.transcribe(samples, abort);
      },
      [](const auto& t) -> json {
        return {{"batch_decode_ms", t.batch_decode_ms},
                {"decode_ms", t.decode_ms},
                {"encode_ms", t.encode_ms},
                {"mel_ms", t.mel_ms},
                {"prompt_decode_ms", t.prompt_decode_ms},
                {"sample_ms", t.sample_ms}};
      },
      metrics);
}

int run_recognition(const std::vector<std::string_view>& args, Clock::time_point start) {
  auto parsed = parse_recognition_args(kProgram, true, args);
  if (!parsed) return refuse_start(parsed.error());
  // This branch comes before the English check because Whisper models may be multilingual and
  // WhisperRecognizer::load does its own language check.
  if (has_ggml_magic(parsed->model)) return run_whisper_recognition(*parsed, start);
  if (!is_english(parsed->language)) {
    return refuse_start("pocketsphinx recognises English only, not \"" + parsed->language +
                        "\". Set the language to English or auto, or use a Whisper model.");
  }
  auto settings = load_recognition_settings(parsed->model);
  if (!settings) return refuse_start(settings.error());
  auto decoder = Decoder::load(*settings, parsed->model);
  if (!decoder) return refuse_start(decoder.error());
  // Takes over the loaded decoder; the local one is moved from and must not be used after this
  // line.
  ForkingDecoder forking(std::move(*decoder));

  // pocketsphinx decodes on one thread whatever THREADS says; the figure is reported as
  // given so that the daemon's measurements line up with its configuration.
  const auto metrics = [&](json extra) { return recognition_metrics(*parsed, "cpu", extra); };
  if (!write_line({{"metrics", metrics({{"load_ms", ms_since(start)}})}, {"status", "ready"}})) {
    return 1;
  }
  // Called once here for the first request; the last argument of serve passes the same call on for
  // later ones.
  forking.prepare();
  bool first = true;
  return serve(
      [&](const std::vector<std::uint8_t>& payload) -> json {
        // Has to come before samples_of, so that a malformed payload is refused and never decoded.
        if (auto refused = malformed_recognition_request(payload)) return *refused;
        auto result = forking.decode(samples_of(payload), cancel_requested);
        // The result has two layers: an error means the decode failed, and a success holding no
        // value means it was cancelled.
        if (!result) return error_line("The decoder failed: " + result.error() + ".");
        if (!*result) return {{"status", "cancelled"}};
        // Only a completed decode clears the flag. If the first request is cancelled or fails, the
        // next successful one is still reported as "cold".
        const char* phase = first ? "cold" : "warm";
        first = false;
        // The decode ran in a child: its memory is the peak that counts.
        return {{"metrics",
                 metrics({{"audio_ms", audio_ms(payload)},
                          {"inference_ms", (*result)->decode_ms},
                          {"peak_rss_mib", std::max(peak_rss_mib(), (*result)->peak_rss_mib)},
                          {"phase", phase}})},
                {"status", "success"},
                {"text", (*result)->text}};
      },
      [&] { forking.prepare(); });
}

}  // namespace
}  // namespace vocette::reference

int main(int argc, char** argv) {
  using namespace vocette::reference;
  // Taken before any other work, so that load_ms covers argument parsing as well as loading.
  const auto start = Clock::now();
  disable_engine_backtraces();
  install_signal_handlers();
  // The views point into argv, which lasts as long as the process, so nothing is copied here.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--vad") {
    if (args.size() != 2) return refuse_start("Usage: vocette-reference-worker --vad MODEL.");
    return run_speech_detection(std::string(args[1]), start);
  }
  return run_recognition(args, start);
}
