// SPDX-License-Identifier: GPL-3.0-or-later
// End to end latency of dictation: flite speech of about 1, 3, 7, 10 and 11 s played into
// the headless PipeWire's virtual microphone of an installed daemon, timed from the end of
// the speech (known from the played file, counted from the player's start) to the final
// Transcript at the shell stand-in (this program, owner of org.gnome.Shell on a private
// bus). Against it, the floor of the same run: the fixed 0.8 s of trailing silence plus the
// same worker decoding the same segment directly, right after each utterance. A second
// capture of the microphone in this program, built from the daemon's own elements, hears
// what the daemon hears; with it and the daemon's own measurements (GetDiagnostics) the gap
// above the floor is split:
//   audio          the end of speech played to its arrival at the capture (the player's
//                  start, PipeWire's buffers and the capture chain)
//   detector       the detector's last "speech" frame after the end of speech, on that audio
//   countdown      endpoint_ms over 800 ms (the segmenter's own share of the cut)
//   queue          queue_ms
//   recognition    the daemon's inference_ms over the direct decode's, both the worker's own
//   hops           what is left: the hand-offs from the capture to the bus
// Delivery (the signal to the shell's ReportDelivery) follows the text and is shown apart.
// Two more passes time the first partial Transcript after the speech began, with live
// transcription "on" and "auto". The last, "speech starts at the press", plays the 3 s
// sentence as Start returns to a freshly started daemon, cold (no tuning cached) and warm:
// the words kept in order and the end of speech to the text (--press-only runs only it).
//
// usage: bench_latency --prefix DIR [--repetitions N] [--model tiny|base|small] [--press-only]
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <glib.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/pipeline.h"
#include "corpus.h"
#include "daemon_sandbox.h"
#include "process_probe.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "speech_extent.h"
#include "worker_client/recognizer.h"
#include "worker_client/transport.h"

namespace fs = std::filesystem;
using namespace vocette;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr double kCountdownMs = 800.0;
constexpr double kSpeculationTriggerMs = 192.0;  // the segmenter's pause before it speculates
constexpr std::size_t kFrame = 512;

struct Utterance {
  const char* label;
  const char* words;
  fs::path wav;
  std::vector<std::int16_t> samples;
  double speech_start_ms = 0, speech_end_ms = 0;
};

// Sentences that flite's slt voice speaks in about 1, 3, 7, 10 and 11 s. With the pre-roll
// and the 0.8 s of silence, 10 s is the longest speech an utterance holds within its 12 s
// maximum; the 11 s one is cut at the maximum before its countdown ends.
std::vector<Utterance> utterances() {
  return {
      {"1 s", "Good morning to you.", {}, {}},
      {"3 s", "Please send me the quarterly report before the meeting on Friday.", {}, {}},
      {"7 s",
       "The meeting has been moved to next Tuesday afternoon, so please let everyone on the "
       "team know and book the large room on the second floor.",
       {},
       {}},
      {"10 s",
       "When you get home this evening, could you call me back about the plans for the "
       "weekend, because we still need to decide where to go, who is driving, and whether "
       "we should book a table for dinner.",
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

std::expected<void, std::string> make_utterance(Utterance& u, const fs::path& dir, int n) {
  const fs::path raw = dir / ("spoken-" + std::to_string(n) + ".raw.wav");
  u.wav = dir / ("spoken-" + std::to_string(n) + ".wav");
  if (auto r = test::run_tool({"flite", "-voice", "slt", "-t", u.words, "-o", raw.string()}); !r)
    return std::unexpected(r.error());
  // Half a second of silence before the speech: the microphone is already open when
  // someone starts to speak. And 1.5 s after it, so the player goes on through the
  // countdown as a microphone does: a player that ends makes PipeWire change its
  // buffering just then, which no microphone does.
  if (auto r = test::run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                               "signed-integer", u.wav.string(), "pad", "0.5", "1.5"});
      !r)
    return std::unexpected(r.error());
  auto pcm = demo::read_pcm(u.wav);
  if (!pcm) return std::unexpected(pcm.error());
  u.samples.resize(pcm->size() / 2);
  std::memcpy(u.samples.data(), pcm->data(), u.samples.size() * 2);
  const auto extent = test::speech_extent(u.samples);
  u.speech_start_ms = static_cast<double>(extent.start) / 16.0;
  u.speech_end_ms = static_cast<double>(extent.end) / 16.0;
  return {};
}

std::vector<std::uint8_t> bytes_of(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A second capture of the same microphone in this process, built from the daemon's own
// elements and settings: it hears what the daemon hears, when the daemon hears it.
class Listener {
 public:
  static std::expected<std::unique_ptr<Listener>, std::string> start() {
    gst_init(nullptr, nullptr);
    std::unique_ptr<Listener> l(new Listener());
    CaptureElements elements;
    auto source = make_source("");
    if (!source) return std::unexpected(source.error());
    elements.source = std::move(*source);
    // Noise reduction as the daemon's default setting has it.
    if (auto made = make_processing_elements(elements, true); !made)
      return std::unexpected(made.error());
    l->pipeline_ = gst_sink(gst_pipeline_new("bench-listener"));
    if (auto a = assemble(GST_PIPELINE(l->pipeline_.get()), elements); !a)
      return std::unexpected(a.error());
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Listener::on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(elements.appsink.get()), &callbacks, l.get(), nullptr);
    if (gst_element_set_state(l->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return std::unexpected(std::string("the listener's capture did not start"));
    return l;
  }
  ~Listener() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  // Forgets what was heard; what follows is counted from here.
  void restart() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    arrivals_.clear();
  }
  struct Heard {
    std::vector<std::int16_t> samples;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;  // end of buffer, when
  };
  Heard heard() {
    std::lock_guard lock(mutex_);
    return {samples_, arrivals_};
  }

 private:
  Listener() = default;
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    const auto now = Clock::now();
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard lock(self->mutex_);
      const auto* in = reinterpret_cast<const std::int16_t*>(map.data);
      self->samples_.insert(self->samples_.end(), in, in + map.size / 2);
      self->arrivals_.emplace_back(self->samples_.size(), now);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  GstPtr<GstElement> pipeline_;
  std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
};

// The installed detector on `samples` and a second of silence after them, as the capture
// sends frames: where its last "speech" frame ends, in samples, and the pauses (runs of
// non-speech frames) between its first and last speech frame, in milliseconds.
struct Detected {
  std::size_t last_end = 0;
  std::vector<double> pauses_ms;
};
std::expected<Detected, std::string> detect(const fs::path& prefix,
                                            std::vector<std::int16_t> samples) {
  auto worker = spawn_worker((prefix / "libexec/brenvik-whisper-worker").string(),
                             {"--vad", (prefix / "share/brenvik-whisper-framework/models/"
                                                 "ggml-silero-v6.2.0.bin")
                                           .string()},
                             10s);
  if (!worker) return std::unexpected(worker.error().text());
  if (auto ready = exchange(*worker, {}, CancelFlag()); !ready)
    return std::unexpected(ready.error().text());
  samples.resize(samples.size() + 16'000, 0);
  Detected d;
  bool seen = false;
  int run = 0;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    auto answer = exchange(*worker, frame_request(bytes_of(std::span(samples).subspan(at, kFrame))),
                           CancelFlag());
    if (!answer) return std::unexpected(answer.error().text());
    if (answer->value("probability", 0.0) >= 0.5) {
      if (seen && run > 0) d.pauses_ms.push_back(run * 32.0);
      seen = true;
      run = 0;
      d.last_end = at + kFrame;
    } else {
      ++run;
    }
  }
  return d;
}

// The same worker the daemon runs, kept warm: it decodes, right after each utterance, the
// segment the daemon cut, so the floor sees the machine as the daemon did.
std::expected<ResidentRecognizer, std::string> direct_decoder(const fs::path& prefix,
                                                              const std::string& model) {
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
  if (auto warm = recognizer->recognize(std::vector<std::uint8_t>(32'000, 0), CancelFlag()); !warm)
    return std::unexpected(warm.error().text());
  return std::move(*recognizer);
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
  int finals = 0;                    // more than one: the utterance was cut in pieces
  json measurement;                  // the daemon's, for the last final
  double direct_ms = NAN;            // the same audio decoded directly, right after
  double audio_path_ms = NAN;        // the end of speech played to its arrival at the capture
  double heard_lag_ms = NAN;         // the detector's lag on the audio as the capture heard it
  double direct_inference_ms = NAN;  // the worker's own figure for the direct decode
  Clock::time_point began;           // the player started
  int speculative = 0;               // finals whose text came from a speculative decode
  int cancelled = 0;                 // speculative decodes dropped because the speech went on
  std::vector<double> pauses_ms;     // inside the speech, by the detector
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
  p.began = began;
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
    // This utterance's entries are the newest, back to the previous utterance's final.
    const auto& all = parsed["measurements"];
    int finals_seen = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const json& m = *it;
      if (m.value("kind", "") != "final") continue;
      if (m.value("speculation", "") == "cancelled") {
        ++p.cancelled;
        continue;
      }
      if (finals_seen++ == p.finals) break;
      if (finals_seen == 1) p.measurement = m;  // the newest
      if (m.value("speculation", "") == "used") ++p.speculative;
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

// CPU seconds of the daemon's workers: their own, their reaped children's, and their
// living children's (a worker may decode in a child it makes per request).
double worker_cpu_seconds(pid_t daemon) {
  const auto fields = [](pid_t pid, int count) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    long total = 0;
    if (close == std::string::npos) return total;
    std::istringstream in(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
    for (int i = 0; i < count; ++i) {
      long v = 0;
      if (in >> v) total += v;
    }
    return total;
  };
  long ticks = 0;
  for (pid_t worker : test::child_pids(daemon)) {
    ticks += fields(worker, 4);  // utime stime cutime cstime
    for (pid_t child : test::child_pids(worker)) ticks += fields(child, 2);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  int repetitions = 5;
  bool press_only = false;  // only "speech starts at the press"
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--press-only") {
      press_only = true;
    } else if (arg == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr,
                   "usage: bench_latency --prefix DIR [--repetitions N] [--model tiny|base|small] "
                   "[--press-only]\n");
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

  auto direct = direct_decoder(prefix, model);
  if (!direct) return fail("direct decoding: " + direct.error());
  std::unique_ptr<Listener> listener;
  // How soon speech coming back frees the worker: the longest utterance's decode,
  // cancelled 100 ms in (by then the worker is at work), to the call's return.
  {
    const auto request = bytes_of(spoken[3].samples);
    std::vector<double> released;
    for (int k = 0; k < 5; ++k) {
      CancelFlag cancel;
      std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.set();
      });
      const auto t = Clock::now();
      auto text = direct->recognize(request, cancel);
      released.push_back(ms(Clock::now() - t) - 100.0);
      canceller.join();
      if (!text && text.error().kind != WorkerError::Kind::Cancelled)
        return fail("cancelled decoding: " + text.error().text());
    }
    std::printf(
        "a decode cancelled while at work frees the worker %.1f ms later (median of 5; "
        "0 when it had already finished)\n",
        std::max(0.0, median(released)));
  }
  // Plays one utterance, then splits its way with what the listener heard: the audio path
  // to the end of speech, the detector's lag on that audio, and the floor's decode of the
  // segment the daemon cut from it (its length from the daemon, its end from where the
  // detector let go plus the daemon's countdown).
  const auto play_and_decode = [&](test::DaemonSandbox& box, test::BusClient& shell,
                                   const Utterance& u) -> std::expected<Played, std::string> {
    listener->restart();
    auto p = play(box, shell, u);
    if (!p) return p;
    const auto heard = listener->heard();
    const std::size_t end = test::speech_extent(heard.samples).end;
    const auto arrival = std::find_if(heard.arrivals.begin(), heard.arrivals.end(),
                                      [&](const auto& a) { return a.first >= end && end > 0; });
    if (arrival == heard.arrivals.end()) return std::unexpected("the listener heard no speech");
    p->audio_path_ms = ms(arrival->second - p->began) - u.speech_end_ms;
    auto detected = detect(prefix, heard.samples);
    if (!detected) return std::unexpected("speech detection: " + detected.error());
    const std::size_t* last = &detected->last_end;
    p->pauses_ms = detected->pauses_ms;
    p->heard_lag_ms = (static_cast<double>(*last) - static_cast<double>(end)) / 16.0;
    const double endpoint_ms = p->measurement.value("endpoint_ms", 0.0);
    const auto cut_end = *last + static_cast<std::size_t>(endpoint_ms * 16.0);
    // A speculative final was decoded from the segment less the rest of its countdown;
    // the floor decodes the whole segment, as the daemon did before.
    double length_ms = p->measurement.value("audio_ms", 0.0);
    if (p->measurement.value("speculation", "") == "used")
      length_ms += endpoint_ms - kSpeculationTriggerMs;
    const auto length = static_cast<std::size_t>(length_ms * 16.0);
    std::vector<std::int16_t> segment(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t at = cut_end - length + i;
      if (cut_end >= length && at < heard.samples.size()) segment[i] = heard.samples[at];
    }
    // The same audio decodes in times that vary by a tenth: the floor takes the median
    // of three, each to an idle worker as the daemon's requests find it (the worker makes
    // its next decoding process between requests).
    const auto request = bytes_of(segment);
    std::vector<double> wall, inference;
    for (int k = 0; k < 3; ++k) {
      std::this_thread::sleep_for(200ms);
      const auto t = Clock::now();
      if (auto text = direct->recognize(request, CancelFlag()); !text)
        return std::unexpected("direct decoding: " + text.error().text());
      wall.push_back(ms(Clock::now() - t));
      inference.push_back(direct->last_metrics().value("inference_ms", NAN));
    }
    p->direct_ms = median(wall);
    p->direct_inference_ms = median(inference);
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
  auto listening = Listener::start();
  if (!listening) return fail("listener: " + listening.error());
  listener = std::move(*listening);

  if (!press_only) {
    // Finals, live transcription off: with recognition during the pause (the default) and
    // without it, which is the old way; the workers' CPU time over each pass.
    double dictated_s = 0;
    for (const auto& u : spoken) dictated_s += (u.speech_end_ms - u.speech_start_ms) / 1000.0;
    dictated_s *= repetitions;
    double cpu_on = 0, cpu_off = 0;
    std::vector<double> all_pauses;
    for (const bool speculate : {true, false}) {
      if (auto set = (*box)->set("speculative-recognition", speculate ? "true" : "false"); !set)
        return fail(set.error());
      if (auto started = start_dictation(**box, shell, "off"); !started)
        return fail(started.error());
      const double cpu_before = worker_cpu_seconds((*box)->pid());
      std::map<std::size_t, std::vector<Played>> finals;
      for (int r = 0; r < repetitions; ++r) {
        for (std::size_t i = 0; i < spoken.size(); ++i) {
          auto p = play_and_decode(**box, shell, spoken[i]);
          if (!p) return fail(std::string(spoken[i].label) + ": " + p.error());
          if (speculate)
            all_pauses.insert(all_pauses.end(), p->pauses_ms.begin(), p->pauses_ms.end());
          finals[i].push_back(*p);
        }
      }
      (speculate ? cpu_on : cpu_off) = worker_cpu_seconds((*box)->pid()) - cpu_before;
      finish_dictation(shell);

      std::printf(
          "speech end to final text, %s model, recognition during the pause %s, median of %d, "
          "milliseconds:\n",
          model.c_str(), speculate ? "on" : "off", repetitions);
      std::printf("%-6s %6s %8s %7s %8s %8s %6s %6s %6s %6s | %6s %8s %9s %6s %7s %6s | %8s\n",
                  "speech", "length", "to text", "-0.8 s", "floor", "-floor", "ratio", "pause",
                  "cancel", "target", "audio", "detector", "countdown", "queue", "recogn.", "hops",
                  "delivery");
      for (std::size_t i = 0; i < spoken.size(); ++i) {
        std::vector<double> text, floor, above, audio, lag, endpoint, queue, recognition, delivery;
        int pieces = 0, speculative = 0, finals_count = 0, cancelled = 0;
        bool cut = false;
        for (const auto& p : finals[i]) {
          pieces = std::max(pieces, p.finals);
          cut |= p.measurement.value("endpoint_reason", "") == "max-duration";
          speculative += p.speculative;
          finals_count += p.finals;
          cancelled += p.cancelled;
          text.push_back(p.text_ms);
          floor.push_back(kCountdownMs + p.direct_ms);
          above.push_back(p.text_ms - floor.back());
          audio.push_back(p.audio_path_ms);
          lag.push_back(p.heard_lag_ms);
          endpoint.push_back(p.measurement.value("endpoint_ms", NAN));
          queue.push_back(p.measurement.value("queue_ms", NAN));
          recognition.push_back(p.measurement.value("inference_ms", NAN) - p.direct_inference_ms);
          delivery.push_back(p.measurement.value("delivery_ms", NAN));
        }
        const double countdown = median(endpoint) - kCountdownMs;
        const double hops = median(above) - median(audio) - median(lag) - countdown -
                            median(queue) - median(recognition);
        // The aim: within 0.1 s of the countdown for short speech, 0.3 s under the old
        // floor for long speech.
        const bool short_speech = spoken[i].speech_end_ms - spoken[i].speech_start_ms < 5000.0;
        const bool met =
            short_speech ? median(text) <= kCountdownMs + 100.0 : median(above) <= -300.0;
        std::printf(
            "%-6s %5.1fs %8.0f %7.0f %8.0f %8.0f %6.2f %5d%% %6d %6s | %6.0f %8.0f %9.0f %6.0f "
            "%7.0f %6.0f | %8.1f\n",
            spoken[i].label, (spoken[i].speech_end_ms - spoken[i].speech_start_ms) / 1000.0,
            median(text), median(text) - kCountdownMs, median(floor), median(above),
            median(text) / median(floor), finals_count ? 100 * speculative / finals_count : 0,
            cancelled, cut ? "-" : (met ? "met" : "missed"), median(audio), median(lag), countdown,
            median(queue), median(recognition), hops, median(delivery));
        if (pieces > 1) std::printf("       (cut into as many as %d utterances)\n", pieces);
        if (cut) std::printf("       (cut at the 12 s maximum before its countdown ran out)\n");
      }
    }
    std::printf(
        "(-0.8 s: to text over the countdown; floor: 0.8 s plus the same worker decoding the "
        "daemon's whole segment, as a second capture of the microphone heard it, right after "
        "each utterance, which is the old way's floor; -floor: median of the differences, "
        "split into the way from the player to the capture, the detector's lag on that audio, "
        "the countdown past 0.8 s, the queue, the daemon's decode over the direct one (the "
        "worker's own figures) and what is left: hand-offs and the bus; pause: share of "
        "finals from a decode during the pause; cancel: decodes during a pause dropped "
        "because the speech went on; target: within 0.1 s of the countdown up to 5 s of "
        "speech, 0.3 s under the floor above)\n");
    std::printf(
        "workers' CPU over %.0f s of dictated speech: %.2f s with recognition during the pause, "
        "%.2f s without: %+.2f s of CPU per minute of dictation\n",
        dictated_s, cpu_on, cpu_off, (cpu_on - cpu_off) * 60.0 / dictated_s);
    {
      std::sort(all_pauses.begin(), all_pauses.end());
      const auto at_least = [&](double ms) {
        return static_cast<long>(all_pauses.end() -
                                 std::lower_bound(all_pauses.begin(), all_pauses.end(), ms));
      };
      std::printf(
          "pauses inside the speech, by the installed detector, over %d plays: %zu; at least "
          "96 ms: %ld, 160 ms: %ld, 192 ms (the trigger): %ld, 256 ms: %ld, 320 ms: %ld; "
          "longest %.0f ms\n",
          repetitions * static_cast<int>(spoken.size()), all_pauses.size(), at_least(96),
          at_least(160), at_least(192), at_least(256), at_least(320),
          all_pauses.empty() ? 0.0 : all_pauses.back());
    }

    // Partials, with the default setting back.
    if (auto set = (*box)->set("speculative-recognition", "true"); !set) return fail(set.error());
    for (const char* live : {"on", "auto"}) {
      if (auto started = start_dictation(**box, shell, live); !started)
        return fail(started.error());
      std::printf(
          "live transcription \"%s\": first partial after the speech began, median ms "
          "(partials per utterance); final above the floor, and its wait in the queue for the "
          "partial it cancelled:\n",
          live);
      for (std::size_t i = 0; i < spoken.size(); ++i) {
        std::vector<double> first, count, final_ms, waited;
        for (int r = 0; r < std::min(repetitions, 3); ++r) {
          auto p = play_and_decode(**box, shell, spoken[i]);
          if (!p) return fail(std::string(spoken[i].label) + ": " + p.error());
          if (!std::isnan(p->first_partial_ms)) first.push_back(p->first_partial_ms);
          count.push_back(p->partials);
          final_ms.push_back(p->text_ms - kCountdownMs - p->direct_ms);
          waited.push_back(p->measurement.value("queue_ms", NAN));
        }
        if (first.empty())
          std::printf("  %-5s no partial", spoken[i].label);
        else
          std::printf("  %-5s first partial %5.0f (%.0f)", spoken[i].label, median(first),
                      median(count));
        std::printf(", final %5.0f above the floor, %4.1f in the queue\n", median(final_ms),
                    median(waited));
      }
      finish_dictation(shell);
    }
  }
  shell.call("Quit");
  (*box)->wait_for_exit((*box)->pid(), 30s);

  // Speech starts at the press: a fresh daemon each time, so its model loads again; cold
  // with no tuning cached (the quick measurement runs first), warm with it. The sentence
  // starts playing right after Start returns.
  for (auto [key, value] : {std::pair<std::string, std::string>{"recognition-backend", "'auto'"},
                            {"recognition-threads", "uint32 0"},
                            {"live-transcription-mode", "'off'"}}) {
    if (auto set = (*box)->set(key, value); !set) return fail(set.error());
  }
  const Utterance& sentence = spoken[1];
  const auto words_in_order = [&](const std::string& heard) {
    const auto split = [](const std::string& text) {
      std::vector<std::string> out;
      std::string word;
      for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
          out.push_back(word);
          word.clear();
        }
      }
      return out;
    };
    const auto said = split(sentence.words);
    const auto got = split(heard);
    std::size_t at = 0, kept = 0;
    for (const auto& w : said) {
      const auto found = std::find(got.begin() + static_cast<std::ptrdiff_t>(at), got.end(), w);
      if (found == got.end()) continue;
      ++kept;
      at = static_cast<std::size_t>(found - got.begin()) + 1;
    }
    return std::pair{kept, said.size()};
  };
  const auto finals_text = [&] {
    std::string text;
    for (const auto& s : shell.signals()) {
      if (s.name != "Transcript") continue;
      const char* t = nullptr;
      gboolean final_text = FALSE;
      g_variant_get(s.args.get(), "(&sb)", &t, &final_text);
      if (final_text) text += std::string(t) + " ";
    }
    return text;
  };
  std::printf(
      "speech starts at the press (the %s sentence, played as Start returns), %s model, "
      "median of %d:\n",
      sentence.label, model.c_str(), std::min(repetitions, 3));
  for (const bool cold : {true, false}) {
    std::vector<double> kept, text_ms;
    std::size_t total = 0;
    for (int r = 0; r < std::min(repetitions, 3); ++r) {
      if (cold) fs::remove_all((*box)->root() / "cache/brenvik-whisper");
      if (auto started = (*box)->start_and_wait(); !started) return fail(started.error());
      shell.clear_signals();
      if (auto started = shell.call("Start"); !started.ok())
        return fail("Start: " + started.error_message);
      auto p = play(**box, shell, sentence);
      if (!p) return fail(std::string("at the press: ") + p.error());
      auto [k, n] = words_in_order(finals_text());
      kept.push_back(static_cast<double>(k));
      total = n;
      text_ms.push_back(p->text_ms);
      if (!cold && r == 0) {
        // The same sentence once the service listens: what the recogniser makes of it anyway.
        shell.clear_signals();
        auto again = play(**box, shell, sentence);
        if (!again) return fail(std::string("listening: ") + again.error());
        auto [k2, n2] = words_in_order(finals_text());
        std::printf("  listening already: %zu of %zu words in order\n", k2, n2);
      }
      shell.call("Quit");
      (*box)->wait_for_exit((*box)->pid(), 30s);
    }
    std::printf("  %-4s service: %.0f of %zu words kept in order, speech end to text %6.0f ms\n",
                cold ? "cold" : "warm", median(kept), total, median(text_ms));
  }
  return 0;
}
