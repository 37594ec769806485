// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon process's own cost, measured from outside on the installed (staged) daemon:
// its CPU while a dictation listens to silence, the wake-ups of each of its threads while
// it idles between sessions, and its resident memory after a few recognised utterances.
// For comparison, the microphone test (the same capture and levels, no speech detection)
// and the bare capture chain in gst-launch-1.0 on the same microphone.
// The shell is this program (owner of org.gnome.Shell on a private bus); the microphone
// is a headless PipeWire's virtual source, which delivers zeros while nothing plays; the
// test worker answers as recogniser, and the reference worker detects speech with the
// installed Silero model (--detector stand-in: the test worker's energy rule instead). Figures come from /proc and
// cover the daemon's threads only: its worker processes are children with their own
// accounting, and unreaped children never reach the parent's utime and stime.
//
// Usage: bench_daemon_process [--seconds N] [--utterances N] [--detector silero|stand-in]
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_sandbox.h"
#include "process_probe.h"
#include "speech_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vocette::test::BusClient;
using vocette::test::DaemonSandbox;
using vocette::test::proc_status;
using vocette::test::read_text;
using vocette::test::status_value;
using Clock = std::chrono::steady_clock;

#ifdef SILERO_MODEL
constexpr bool kHaveSilero = true;
#else  // built without the reference worker: the stand-in detects speech
constexpr bool kHaveSilero = false;
#define SILERO_MODEL ""
#define REFERENCE_WORKER_PATH ""
#endif

constexpr const char* kListening = "listening/Listening\u2026";
constexpr const char* kIdle = "idle/Ready";
constexpr double kCpuTargetPercent = 1.0;
constexpr double kRssTargetMiB = 30.0;
constexpr double kChainRatioTarget = 1.3;
// Start-up and the opening of the capture are not the steady state being measured.
constexpr auto kSettle = 3s;

// utime + stime in clock ticks from a /proc stat line; the command name may hold spaces
// and ")".
std::optional<long long> cpu_ticks(const fs::path& stat_path) {
  const std::string stat = read_text(stat_path);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i < 14; ++i) rest >> field;
  long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

struct ThreadSample {
  std::string name;
  long long voluntary = 0;
  long long involuntary = 0;
  long long ticks = 0;
  long long run_ns = 0;  // schedstat: time on a CPU, to the nanosecond
};

struct ProcessSample {
  Clock::time_point at;
  long long ticks = 0;  // the whole process: all its threads, no children
  std::map<pid_t, ThreadSample> threads;
};

std::optional<ProcessSample> sample(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  ProcessSample s;
  s.at = Clock::now();
  auto ticks = cpu_ticks(proc / "stat");
  if (!ticks) return std::nullopt;
  s.ticks = *ticks;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const pid_t tid = std::atoi(task.path().filename().c_str());
    const std::string status = read_text(task.path() / "status");
    if (status.empty()) continue;  // ended while listed
    ThreadSample t;
    t.name = read_text(task.path() / "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.voluntary = status_value(status, "voluntary_ctxt_switches");
    t.involuntary = status_value(status, "nonvoluntary_ctxt_switches");
    t.ticks = cpu_ticks(task.path() / "stat").value_or(0);
    std::istringstream(read_text(task.path() / "schedstat")) >> t.run_ns;
    s.threads[tid] = t;
  }
  return s;
}

// Threads that ended in between are missing from this sum, not from the ticks.
long long run_ns_between(const ProcessSample& a, const ProcessSample& b) {
  long long ns = 0;
  for (const auto& [tid, t] : b.threads) {
    const auto was = a.threads.find(tid);
    ns += t.run_ns - (was != a.threads.end() ? was->second.run_ns : 0);
  }
  return ns;
}

double seconds_between(const ProcessSample& a, const ProcessSample& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

double cpu_percent(long long ticks, double seconds) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// The daemon's speech-detection worker: its child started with "--vad".
std::optional<pid_t> detector_of(pid_t daemon) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const pid_t child = std::atoi(entry.path().filename().c_str());
    if (child <= 0) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != daemon) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" --vad ") != std::string::npos) return child;
  }
  return std::nullopt;
}

std::string load_average() {
  std::string load = read_text("/proc/loadavg");
  // The first three fields: 1, 5 and 15 minute averages.
  std::istringstream in(load);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void print_memory(pid_t pid, const char* when) {
  const std::string status = proc_status(pid);
  const auto mib = [&](std::string_view key) { return status_value(status, key) / 1024.0; };
  std::printf(
      "  memory %-28s VmRSS %6.1f MiB  VmHWM %6.1f MiB  (RssAnon %.1f, RssFile %.1f, "
      "RssShmem %.1f)\n",
      when, mib("VmRSS"), mib("VmHWM"), mib("RssAnon"), mib("RssFile"), mib("RssShmem"));
}

struct Totals {
  double wakeups_per_s = 0;    // voluntary context switches of all threads
  double preempted_per_s = 0;  // involuntary ones: the machine's load, not the program's
  double cpu_percent = 0;      // of one core
};

// Context switches of each thread between two samples: a voluntary one is the thread
// going to sleep, so it counts one wake-up; an involuntary one is a preemption.
Totals print_threads(const ProcessSample& before, const ProcessSample& after) {
  const double span = seconds_between(before, after);
  std::printf("  %-18s %8s %10s %10s %10s %8s\n", "thread", "tid", "wakeups/s", "voluntary",
              "preempted", "cpu %");
  long long all_voluntary = 0, all_involuntary = 0;
  for (const auto& [tid, t] : after.threads) {
    const auto was = before.threads.find(tid);
    const ThreadSample base = was != before.threads.end() ? was->second : ThreadSample{};
    const long long vol = t.voluntary - base.voluntary;
    const long long inv = t.involuntary - base.involuntary;
    all_voluntary += vol;
    all_involuntary += inv;
    std::printf("  %-18s %8d %10.2f %10lld %10lld %8.2f%s\n", t.name.c_str(), tid,
                static_cast<double>(vol + inv) / span, vol, inv,
                cpu_percent(t.ticks - base.ticks, span),
                was == before.threads.end() ? "  (started in the window)" : "");
  }
  for (const auto& [tid, t] : before.threads)
    if (!after.threads.contains(tid))
      std::printf("  %-18s %8d   ended in the window\n", t.name.c_str(), tid);
  const Totals totals{static_cast<double>(all_voluntary) / span,
                      static_cast<double>(all_involuntary) / span,
                      cpu_percent(after.ticks - before.ticks, span)};
  std::printf("  %-18s %8s %10.2f %10lld %10lld %8.2f\n", "all threads", "",
              totals.wakeups_per_s + totals.preempted_per_s, all_voluntary, all_involuntary,
              totals.cpu_percent);
  return totals;
}

// Lets the daemon run for `span` while the shell's connection takes its signals.
std::optional<std::pair<ProcessSample, ProcessSample>> observe(BusClient& shell, pid_t pid,
                                                               std::chrono::seconds span) {
  auto before = sample(pid);
  shell.pump_for(span);
  auto after = sample(pid);
  if (!before || !after) return std::nullopt;
  return std::pair{*before, *after};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_daemon_process: %s\n", what.c_str());
  return 1;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

std::size_t count_signals(const BusClient& shell, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(shell.signals().begin(), shell.signals().end(),
                                                [&](const auto& s) { return s.name == name; }));
}

}  // namespace

int main(int argc, char** argv) {
  // Figures show up as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::chrono::seconds window = 20s;
  int utterances = 3;
  bool silero = kHaveSilero;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      window = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--utterances" && i + 1 < argc) {
      utterances = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--detector" && i + 1 < argc) {
      silero = kHaveSilero && std::string_view(argv[++i]) != "stand-in";
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr, "usage: %s [--seconds N] [--utterances N] [--detector silero|stand-in]\n",
                   argv[0]);
      return 2;
    }
  }

  vocette::test::DaemonSandboxOptions options;
  options.prefix = STAGED_PREFIX;
  options.pipewire = true;
  options.worker_script = "text Hello there, world.\n";
  if (silero) {
    options.ggml_worker = REFERENCE_WORKER_PATH;
    options.detection_model = SILERO_MODEL;
  }
  if (auto reason = vocette::test::speaking_sandbox_unavailable_reason(options)) {
    std::printf("bench_daemon_process skipped: %s\n", reason->c_str());
    return 0;
  }
  auto made = DaemonSandbox::create(options);
  if (!made) return fail(made.error());
  DaemonSandbox& box = **made;
  // As the black-box tests.
  if (auto cheap = box.keep_dictation_cheap(); !cheap) return fail(cheap.error());
  auto connected = box.connect(true);
  if (!connected) return fail(connected.error());
  BusClient& shell = **connected;
  auto started = box.start_and_wait();
  if (!started) return fail(started.error());
  const pid_t pid = *started;

  std::printf("daemon %s (pid %d), %ld CPUs, windows of %lld s\n",
              (box.prefix() / "bin/vocette-daemon").c_str(), pid, sysconf(_SC_NPROCESSORS_ONLN),
              static_cast<long long>(window.count()));
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("speech detection: %s\n", silero ? "the reference worker with the Silero model "
                                                 SILERO_MODEL
                                               : "the test worker's energy rule (stand-in)");

  // 1. Idle after start: no session has run yet.
  shell.pump_for(kSettle);
  print_memory(pid, "after start");
  std::printf("\n== idle after start: wake-ups per thread\n");
  shell.clear_signals();
  auto idle_fresh = observe(shell, pid, window);
  if (!idle_fresh) return fail("the daemon ended while idle");
  print_threads(idle_fresh->first, idle_fresh->second);
  std::printf("  signals received by the shell: %zu\n", shell.signals().size());

  // 2. Listening to silence.
  auto start = shell.call("Start");
  if (!start.ok()) return fail("Start: " + start.error_name + ": " + start.error_message);
  if (!shell.wait_for_state(kListening, 60s)) return fail("the dictation never reached listening");
  shell.pump_for(kSettle);
  shell.clear_signals();
  std::printf("\n== listening to silence\n");
  const auto detector = detector_of(pid);
  const fs::path detector_stat = fs::path("/proc") / std::to_string(detector.value_or(0)) / "stat";
  const auto detector_before = cpu_ticks(detector_stat);
  auto listening = observe(shell, pid, window);
  const auto detector_after = cpu_ticks(detector_stat);
  if (!listening) return fail("the daemon ended while listening");
  const double span = seconds_between(listening->first, listening->second);
  const double listening_cpu = cpu_percent(listening->second.ticks - listening->first.ticks, span);
  const Totals listening_totals = print_threads(listening->first, listening->second);
  std::printf("  signals received by the shell: %zu (LevelChanged %zu)\n", shell.signals().size(),
              count_signals(shell, "LevelChanged"));
  std::printf("  time on a CPU by schedstat: %.2f %% of one core\n",
              100.0 * static_cast<double>(run_ns_between(listening->first, listening->second)) /
                  1e9 / span);
  std::printf(
      "  daemon CPU while listening: %.2f %% of one core over %.1f s (target < %.0f %%: %s)\n",
      listening_cpu, span, kCpuTargetPercent, verdict(listening_cpu < kCpuTargetPercent));
  double detector_cpu = 0;
  if (detector_before && detector_after) {
    detector_cpu = cpu_percent(*detector_after - *detector_before, span);
    std::printf("  speech-detection worker (pid %d) CPU while listening: %.2f %% of one core; "
                "daemon and detector together %.2f %%\n",
                *detector, detector_cpu, listening_cpu + detector_cpu);
  } else {
    std::printf("  speech-detection worker not found among the daemon's children\n");
  }
  print_memory(pid, "listening, before speech");

  // 3. A few utterances, each recognised before the next.
  std::printf("\n== %d utterances through the virtual microphone\n", utterances);
  const char* sentences[] = {"Good morning, this is a test.", "Please send the report by Friday.",
                             "The weather is fine today, thank you."};
  for (int i = 0; i < utterances; ++i) {
    const fs::path wav = box.root() / ("utterance-" + std::to_string(i) + ".wav");
    auto speech = vocette::test::make_padded_speech_wav(wav, sentences[i % 3], 0.5, 1.5);
    if (!speech) return fail(speech.error());
    shell.clear_signals();
    if (auto played = box.pipewire()->play(wav); !played) return fail(played.error());
    if (!shell.wait_for_signal("Transcript", {}, 60s))
      return fail("utterance " + std::to_string(i + 1) + " was not recognised");
    if (!shell.wait_for_state(kListening, 30s))
      return fail("no return to listening after utterance " + std::to_string(i + 1));
  }
  shell.pump_for(1s);
  const std::string status = proc_status(pid);
  const double rss = status_value(status, "VmRSS") / 1024.0;
  const double hwm = status_value(status, "VmHWM") / 1024.0;
  print_memory(pid, "after the utterances");
  std::printf("  daemon VmRSS %.1f MiB, VmHWM %.1f MiB (target < %.0f MiB: %s)\n", rss, hwm,
              kRssTargetMiB, verdict(hwm < kRssTargetMiB));

  // 4. Idle between sessions: the dictation has finished.
  if (!shell.call("Finish").ok()) return fail("Finish refused");
  if (!shell.wait_for_state(kIdle, 30s)) return fail("the dictation never ended");
  shell.pump_for(kSettle);
  shell.clear_signals();
  std::printf("\n== idle after a session: wake-ups per thread\n");
  auto idle_after = observe(shell, pid, window);
  if (!idle_after) return fail("the daemon ended while idle");
  print_threads(idle_after->first, idle_after->second);
  std::printf("  signals received by the shell: %zu\n", shell.signals().size());
  print_memory(pid, "idle after the session");

  // 5. Between the two: the microphone test runs the same capture and levels but no
  // speech detection.
  std::printf("\n== microphone test: capture and levels, no speech detection\n");
  if (!shell.call("StartTest").ok()) return fail("StartTest refused");
  if (!shell.wait_for_state("testing/Speak to test your microphone", 30s))
    return fail("the microphone test never started");
  shell.pump_for(kSettle);
  shell.clear_signals();
  auto testing = observe(shell, pid, window);
  if (!testing) return fail("the daemon ended during the microphone test");
  print_threads(testing->first, testing->second);
  const double testing_cpu = cpu_percent(testing->second.ticks - testing->first.ticks,
                                         seconds_between(testing->first, testing->second));
  std::printf("  signals received by the shell: %zu (LevelChanged %zu)\n", shell.signals().size(),
              count_signals(shell, "LevelChanged"));
  if (!shell.call("StopTest").ok()) return fail("StopTest refused");
  if (!shell.wait_for_state(kIdle, 30s)) return fail("the microphone test never ended");

  // 6. The floor under the listening figure: the daemon's capture chain alone, in
  // gst-launch-1.0 on the same microphone, without speech detection, levels or a bus.
  std::printf("\n== reference: the capture chain alone in gst-launch-1.0, listening to silence\n");
  auto chain = vocette::test::ChildProcess::spawn(
      {"gst-launch-1.0",
       "-q",
       "pipewiresrc",
       "always-copy=true",
       "!",
       "audioconvert",
       "!",
       "audioresample",
       "!",
       "audio/x-raw,format=S16LE,layout=interleaved,rate=16000,channels=1",
       "!",
       "webrtcdsp",
       "echo-cancel=false",
       "voice-detection=false",
       "noise-suppression=true",
       "noise-suppression-level=moderate",
       "gain-control=true",
       "compression-gain-db=6",
       "limiter=true",
       "high-pass-filter=true",
       "!",
       "fakesink",
       "sync=false"},
      box.root() / "gst-launch.log");
  if (!chain) {
    std::printf("  not run: %s\n", chain.error().c_str());
  } else {
    shell.pump_for(kSettle);
    auto floor = observe(shell, chain->pid(), window);
    if (!floor || !chain->running()) {
      std::printf("  gst-launch-1.0 ended early: %s\n",
                  read_text(box.root() / "gst-launch.log").c_str());
    } else {
      const Totals chain_totals = print_threads(floor->first, floor->second);
      const double floor_cpu = chain_totals.cpu_percent;
      std::printf(
          "  capture chain alone: %.2f %% of one core; the daemon in the microphone "
          "test: %.2f %%, listening: %.2f %%\n",
          floor_cpu, testing_cpu, listening_cpu);
      // Its worker is a process of its own and not in these figures; the detection
      // exchange shows up as the capture thread's wake-ups. A wake-up is a thread going
      // to sleep and being woken; preemptions count the machine's other load.
      const double cpu_ratio = listening_cpu / std::max(floor_cpu, 1e-9);
      const double wakeup_ratio =
          listening_totals.wakeups_per_s / std::max(chain_totals.wakeups_per_s, 1e-9);
      std::printf(
          "  listening against the chain alone: CPU %.2fx, wake-ups %.2fx (%.0f/s against "
          "%.0f/s; preempted %.0f/s against %.0f/s) (target <= %.1fx: %s)\n",
          cpu_ratio, wakeup_ratio, listening_totals.wakeups_per_s, chain_totals.wakeups_per_s,
          listening_totals.preempted_per_s, chain_totals.preempted_per_s, kChainRatioTarget,
          verdict(cpu_ratio <= kChainRatioTarget && wakeup_ratio <= kChainRatioTarget));
      std::printf("  with the detector's own process: %.2fx the chain alone\n",
                  (listening_cpu + detector_cpu) / std::max(floor_cpu, 1e-9));
    }
    chain->stop();
  }

  std::printf("\nload average at end: %s\n", load_average().c_str());
  if (!shell.call("Quit").ok()) return fail("Quit refused");
  if (!box.wait_for_exit(pid, 30s)) return fail("the daemon did not exit after Quit");
  return 0;
}
