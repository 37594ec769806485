// End to end latency of dictation: flite speech of about 1, 3, 7 and 11 s played into the
// headless PipeWire's virtual microphone of an installed daemon, timed from the end of
// the speech (known from the played file) to the final Transcript at the shell stand-in
// (this program, owner of org.gnome.Shell on a private bus). Against it, the floor of the
// same run: the fixed 0.8 s of trailing silence plus the same worker decoding the same
// audio directly. The gap above the floor is split with the daemon's own measurements
// (GetDiagnostics) and the speech detector's lag on the same file, replayed directly:
//   detector lag   last frame the detector calls speech, after the speech's end
//   countdown      endpoint_ms over 800 ms (the segmenter's own share of the cut)
//   queue          queue_ms
//   recognition    inference_ms over the direct decode of the same audio
//   audio and hand-offs   what is left: the way into the microphone, the capture's
//                  buffers, the events from the recognition thread to the bus
// Delivery (the signal to the shell's ReportDelivery) follows the text and is shown apart.
// A second and third pass time the first partial Transcript after the speech began, with
// live transcription "on" and "auto".
//
// usage: bench_latency --prefix DIR [--repetitions N] [--model tiny|base|small]
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corpus.h"
#include "daemon_sandbox.h"
#include "resident.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "transport.h"

namespace fs = std::filesystem;
using namespace vocette;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr double kCountdownMs = 800.0;
constexpr std::size_t kPiece = 160, kFrame = 512;

struct Utterance {
  const char* label;
  const char* words;
  fs::path wav;
  std::vector<std::int16_t> samples;
  double speech_start_ms = 0, speech_end_ms = 0;
};

// Sentences that flite's slt voice speaks in about 1, 3, 7 and 11 s.
std::vector<Utterance> utterances() {
  return {
      {"1 s", "Good morning to you.", {}, {}},
      {"3 s", "Please send me the quarterly report before the meeting on Friday.", {}, {}},
      {"7 s",
       "The meeting has been moved to next Tuesday afternoon, so please let everyone on the "
       "team know and book the large room on the second floor.",
       {},
       {}},
      {"11 s",
       "When you get home this evening, could you call me back about the plans for the "
       "weekend, because we still need to decide where to go, who is driving, and whether "
       "we should book a table for dinner on Saturday night.",
       {},
       {}},
  };
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Where the speech starts and ends in the file: the first and last 10 ms piece 20 dB
// above the recording's noise (its tenth percentile) and within 40 dB of its loudest.
void find_speech(Utterance& u) {
  std::vector<double> rms;
  for (std::size_t at = 0; at + kPiece <= u.samples.size(); at += kPiece) {
    double sum = 0;
    for (std::size_t i = at; i < at + kPiece; ++i) sum += double(u.samples[i]) * u.samples[i];
    rms.push_back(std::sqrt(sum / kPiece));
  }
  const double loud = *std::max_element(rms.begin(), rms.end());
  std::vector<double> sorted = rms;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 10, sorted.end());
  const double audible = std::max(sorted[sorted.size() / 10] * 10.0, loud / 100.0);
  bool started = false;
  for (std::size_t p = 0; p < rms.size(); ++p) {
    if (rms[p] < audible) continue;
    if (!started) u.speech_start_ms = static_cast<double>(p) * 10.0;
    started = true;
    u.speech_end_ms = static_cast<double>(p + 1) * 10.0;
  }
}

std::expected<void, std::string> make_utterance(Utterance& u, const fs::path& dir, int n) {
  const fs::path raw = dir / ("spoken-" + std::to_string(n) + ".raw.wav");
  u.wav = dir / ("spoken-" + std::to_string(n) + ".wav");
  if (auto r = test::run_tool({"flite", "-voice", "slt", "-t", u.words, "-o", raw.string()}); !r)
    return std::unexpected(r.error());
  // Half a second of silence before the speech: the microphone is already open when
  // someone starts to speak.
  if (auto r = test::run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                               "signed-integer", u.wav.string(), "pad", "0.5", "0"});
      !r)
    return std::unexpected(r.error());
  auto pcm = demo::read_pcm(u.wav);
  if (!pcm) return std::unexpected(pcm.error());
  u.samples.resize(pcm->size() / 2);
  std::memcpy(u.samples.data(), pcm->data(), u.samples.size() * 2);
  find_speech(u);
  return {};
}

std::vector<std::uint8_t> bytes_of(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The installed detector on the file and a second of silence after it, as the capture
// sends frames: how long after the end of speech its last "speech" frame ends.
std::expected<double, std::string> detector_lag(const fs::path& prefix, const Utterance& u) {
  auto worker = spawn_worker((prefix / "libexec/brenvik-whisper-worker").string(),
                             {"--vad", (prefix / "share/brenvik-whisper-framework/models/"
                                                 "ggml-silero-v6.2.0.bin")
                                           .string()},
                             10s);
  if (!worker) return std::unexpected(worker.error().text());
  if (auto ready = exchange(*worker, {}, CancelFlag()); !ready)
    return std::unexpected(ready.error().text());
  std::vector<std::int16_t> samples = u.samples;
  samples.resize(samples.size() + 16'000, 0);
  std::size_t last = 0;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    auto answer = exchange(*worker, frame_request(bytes_of(std::span(samples).subspan(at, kFrame))),
                           CancelFlag());
    if (!answer) return std::unexpected(answer.error().text());
    if (answer->value("probability", 0.0) >= 0.5) last = at + kFrame;
  }
  return static_cast<double>(last) / 16.0 - u.speech_end_ms;
}

// The segment the daemon cuts from the played audio: from a little before the speech to
// 0.8 s after its end.
std::vector<std::uint8_t> segment_of(const Utterance& u) {
  const std::size_t from = static_cast<std::size_t>(std::max(0.0, u.speech_start_ms - 300.0)) * 16;
  std::vector<std::int16_t> segment(u.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                    u.samples.end());
  const auto end = static_cast<std::size_t>((u.speech_end_ms + kCountdownMs) * 16.0);
  segment.resize(end - from, 0);
  return bytes_of(segment);
}

// The same worker the daemon runs, kept warm, decoding that segment directly: timed
// right after each played utterance, so the floor sees the machine as the daemon did.
std::expected<ResidentRecognizer, std::string> direct_decoder(const fs::path& prefix,
                                                              const std::string& model,
                                                              const Utterance& warm_up) {
  RecognizerConfig config{
      .model_path =
          (prefix / "share/brenvik-whisper-framework/models" / ("ggml-" + model + ".bin")).string(),
      .language = "en",
      .backend = "cpu",
      .threads = 4,
      .candidate_count = 5};
  auto recognizer = build_recognizer(config, (prefix / "libexec/brenvik-whisper-worker").string());
  if (!recognizer) return std::unexpected(recognizer.error().text());
  // The first decode starts the worker and is not timed.
  if (auto warm = recognizer->recognize(segment_of(warm_up), CancelFlag()); !warm)
    return std::unexpected(warm.error().text());
  return std::move(*recognizer);
}

std::expected<double, std::string> direct_decode_ms(ResidentRecognizer& recognizer,
                                                    const Utterance& u) {
  const auto bytes = segment_of(u);
  const auto t = Clock::now();
  if (auto text = recognizer.recognize(bytes, CancelFlag()); !text)
    return std::unexpected(text.error().text());
  return ms(Clock::now() - t);
}

std::string last_state(const test::BusClient& shell) {
  for (auto it = shell.signals().rbegin(); it != shell.signals().rend(); ++it) {
    if (it->name != "StateChanged") continue;
    const char* state = nullptr;
    const char* detail = nullptr;
    g_variant_get(it->args.get(), "(&s&s)", &state, &detail);
    return state;
  }
  return "";
}

struct Played {
  double text_ms = NAN;           // end of speech to the last final Transcript
  double first_partial_ms = NAN;  // start of speech to the first partial Transcript
  int partials = 0;
  int finals = 0;          // more than one: the utterance was cut in pieces
  json measurement;        // the daemon's, for the last final
  double direct_ms = NAN;  // the same audio decoded directly, right after
};

// Plays one utterance and takes its Transcripts until the daemon is back to listening
// with nothing pending, confirming every delivery as the shell does.
std::expected<Played, std::string> play(test::DaemonSandbox& box, test::BusClient& shell,
                                        const Utterance& u) {
  shell.clear_signals();
  const auto began = Clock::now();
  auto player = box.pipewire()->start_playing(u.wav);
  if (!player) return std::unexpected(player.error());
  Played p;
  std::size_t seen = 0;
  auto quiet_since = Clock::now();
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    shell.pump_for(5ms);
    for (; seen < shell.signals().size(); ++seen) {
      const auto& s = shell.signals()[seen];
      if (s.name == "StateChanged") quiet_since = Clock::now();
      if (s.name == "DeliveryTicket") {
        std::uint32_t ticket = 0;
        g_variant_get(s.args.get(), "(u)", &ticket);
        if (auto r = shell.call("ReportDelivery", g_variant_new("(u)", ticket)); !r.ok())
          return std::unexpected("ReportDelivery: " + r.error_message);
      }
      if (s.name != "Transcript") continue;
      quiet_since = Clock::now();
      const char* text = nullptr;
      gboolean final_text = FALSE;
      g_variant_get(s.args.get(), "(&sb)", &text, &final_text);
      const double at = ms(s.received - began);
      if (!final_text) {
        if (p.partials++ == 0) p.first_partial_ms = at - u.speech_start_ms;
      } else {
        ++p.finals;
        p.text_ms = at - u.speech_end_ms;
      }
    }
    if (last_state(shell) == "error") return std::unexpected("the dictation failed");
    if (p.finals > 0 && !player->running() && last_state(shell) == "listening" &&
        Clock::now() - quiet_since > 1s)
      break;
  }
  if (p.finals == 0) return std::unexpected("no final Transcript within 60 s");
  auto report = shell.call("GetDiagnostics");
  if (!report.ok()) return std::unexpected("GetDiagnostics: " + report.error_message);
  const char* text = nullptr;
  g_variant_get(report.value.get(), "(&s)", &text);
  const json parsed = json::parse(text ? text : "", nullptr, false);
  if (parsed.is_object() && parsed.contains("measurements")) {
    for (const auto& m : parsed["measurements"]) {
      if (m.value("kind", "") == "final") p.measurement = m;  // the newest
    }
  }
  return p;
}

// One sandboxed daemon for every pass; each pass is a dictation of its own.
std::expected<std::unique_ptr<test::DaemonSandbox>, std::string> make_sandbox(
    const fs::path& prefix) {
  test::DaemonSandboxOptions options;
  options.prefix = prefix;
  options.pipewire = true;
  options.user_model = false;
  if (auto reason = test::DaemonSandbox::unavailable_reason(options))
    return std::unexpected(*reason);
  auto box = test::DaemonSandbox::create(options);
  if (!box) return std::unexpected(box.error());
  // No cue (it would land in the microphone) and no tuning run before the first pass.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"audio-cues", "false"},
                                   {"language", "'en'"},
                                   {"recognition-backend", "'cpu'"}}) {
    if (auto set = (*box)->set(key, value); !set) return std::unexpected(set.error());
  }
  return box;
}

std::expected<void, std::string> start_dictation(test::DaemonSandbox& box, test::BusClient& shell,
                                                 const char* live) {
  if (auto set = box.set("live-transcription-mode", std::string("'") + live + "'"); !set)
    return set;
  shell.pump_for(1s);  // the daemon takes the change
  if (auto r = shell.call("Start"); !r.ok()) return std::unexpected("Start: " + r.error_message);
  if (!shell.pump_until([&] { return last_state(shell) == "listening"; }, 300s))
    return std::unexpected(std::string("the dictation did not start listening"));
  shell.pump_for(1s);
  return {};
}

void finish_dictation(test::BusClient& shell) {
  shell.call("Finish");
  shell.pump_until([&] { return last_state(shell) == "idle"; }, 60s);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_latency: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path prefix;
  std::string model = "base";
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(
          stderr,
          "usage: bench_latency --prefix DIR [--repetitions N] [--model tiny|base|small]\n");
      return 2;
    }
  }
  if (prefix.empty()) return fail("--prefix is required");
  prefix = fs::absolute(prefix);
  if (auto missing = test::missing_tool({"flite", "sox"})) {
    std::printf("bench_latency skipped: %s\n", missing->c_str());
    return 0;
  }
  test::ScratchDir dir("vocette-bench-latency");
  auto spoken = utterances();
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    if (auto made = make_utterance(spoken[i], dir.path(), static_cast<int>(i)); !made)
      return fail(made.error());
  }

  // The detector's lag, directly; the floor's decode comes with each utterance.
  std::vector<double> lag_ms;
  for (const auto& u : spoken) {
    auto lag = detector_lag(prefix, u);
    if (!lag) return fail("speech detection: " + lag.error());
    lag_ms.push_back(*lag);
  }
  auto direct = direct_decoder(prefix, model, spoken.front());
  if (!direct) return fail("direct decoding: " + direct.error());
  const auto play_and_decode = [&](test::DaemonSandbox& box, test::BusClient& shell,
                                   const Utterance& u) -> std::expected<Played, std::string> {
    auto p = play(box, shell, u);
    if (!p) return p;
    auto decoded = direct_decode_ms(*direct, u);
    if (!decoded) return std::unexpected("direct decoding: " + decoded.error());
    p->direct_ms = *decoded;
    return p;
  };

  auto box = make_sandbox(prefix);
  if (!box) {
    std::printf("bench_latency skipped: %s\n", box.error().c_str());
    return 0;
  }
  auto connected = (*box)->connect(true);
  if (!connected) return fail(connected.error());
  test::BusClient& shell = **connected;
  if (auto started = (*box)->start_and_wait(); !started) return fail(started.error());

  // Finals, live transcription off.
  if (auto started = start_dictation(**box, shell, "off"); !started) return fail(started.error());
  std::map<std::size_t, std::vector<Played>> finals;
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t i = 0; i < spoken.size(); ++i) {
      auto p = play_and_decode(**box, shell, spoken[i]);
      if (!p) return fail(std::string(spoken[i].label) + ": " + p.error());
      finals[i].push_back(*p);
    }
  }
  finish_dictation(shell);

  std::printf("speech end to final text, %s model, median of %d, milliseconds:\n", model.c_str(),
              repetitions);
  std::printf("%-6s %8s %8s %8s %8s | %8s %9s %6s %8s %11s | %8s\n", "speech", "to text", "floor",
              "above", "ratio", "detector", "countdown", "queue", "recogn.", "audio+hops",
              "delivery");
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    std::vector<double> text, floor, above, endpoint, queue, recognition, delivery;
    int pieces = 0;
    for (const auto& p : finals[i]) {
      pieces = std::max(pieces, p.finals);
      text.push_back(p.text_ms);
      floor.push_back(kCountdownMs + p.direct_ms);
      above.push_back(p.text_ms - floor.back());
      endpoint.push_back(p.measurement.value("endpoint_ms", NAN));
      queue.push_back(p.measurement.value("queue_ms", NAN));
      recognition.push_back(p.measurement.value("inference_ms", NAN) - p.direct_ms);
      delivery.push_back(p.measurement.value("delivery_ms", NAN));
    }
    const double countdown = median(endpoint) - kCountdownMs;
    const double hops = median(above) - lag_ms[i] - countdown - median(queue) - median(recognition);
    std::printf("%-6s %8.0f %8.0f %8.0f %8.2f | %8.0f %9.0f %6.0f %8.0f %11.0f | %8.1f\n",
                spoken[i].label, median(text), median(floor), median(above),
                median(text) / median(floor), lag_ms[i], countdown, median(queue),
                median(recognition), hops, median(delivery));
    if (pieces > 1) std::printf("       (cut into as many as %d utterances)\n", pieces);
  }
  std::printf(
      "(above: over the floor, 0.8 s plus the same audio decoded directly right after each "
      "utterance, median of the differences; the columns after it split that gap, "
      "recognition as the daemon's inference_ms over the direct decode)\n");

  // Partials.
  for (const char* live : {"on", "auto"}) {
    if (auto started = start_dictation(**box, shell, live); !started) return fail(started.error());
    std::printf(
        "live transcription \"%s\": first partial after the speech began, median ms "
        "(partials per utterance); final above the floor:\n",
        live);
    for (std::size_t i = 0; i < spoken.size(); ++i) {
      std::vector<double> first, count, final_ms;
      for (int r = 0; r < repetitions; ++r) {
        auto p = play_and_decode(**box, shell, spoken[i]);
        if (!p) return fail(std::string(spoken[i].label) + ": " + p.error());
        if (!std::isnan(p->first_partial_ms)) first.push_back(p->first_partial_ms);
        count.push_back(p->partials);
        final_ms.push_back(p->text_ms - kCountdownMs - p->direct_ms);
      }
      if (first.empty())
        std::printf("  %-5s no partial", spoken[i].label);
      else
        std::printf("  %-5s first partial %5.0f (%.0f)", spoken[i].label, median(first),
                    median(count));
      std::printf(", final %5.0f above the floor\n", median(final_ms));
    }
    finish_dictation(shell);
  }
  shell.call("Quit");
  (*box)->wait_for_exit((*box)->pid(), 30s);
  return 0;
}
