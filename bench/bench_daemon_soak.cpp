// SPDX-License-Identifier: GPL-3.0-or-later
// Dictation cycles through the installed (staged) daemon, to see whether anything grows
// with use: every `--every` cycles it prints the daemon's resident memory, open file
// descriptors, threads and child processes. One cycle is what the shell does: Start,
// listening, Finish, the final transcript confirmed with ReportDelivery, back to idle.
// A headless PipeWire's virtual microphone hears espeak-ng speech played over and over,
// so each cycle has speech to recognise; the test worker answers as recogniser and
// speech detector. Not a test: it runs for tens of minutes.
//
// Usage: bench_daemon_soak [--cycles N] [--every N] [--listen-ms N] [--wrap PROGRAM ARGS... --]
// e.g. --wrap heaptrack -o /tmp/daemon -- to profile the daemon's heap over the run.
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
using vocette::test::child_pids;
using vocette::test::count_open_fds;
using vocette::test::DaemonSandbox;
using vocette::test::proc_status;
using vocette::test::status_value;
using Clock = std::chrono::steady_clock;
using vocette::GVariantPtr;

constexpr const char* kListening = "listening/Listening\u2026";
constexpr const char* kIdle = "idle/Ready";

// The process that owns the service's name: the daemon, also when it runs under a wrapper.
std::optional<pid_t> daemon_pid(const BusClient& client) {
  GVariantPtr reply(g_dbus_connection_call_sync(
      client.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", vocette::kBusName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

void print_row(pid_t pid, long long cycle, long long transcripts, long long failed,
               Clock::time_point since) {
  const std::string status = proc_status(pid);
  std::printf("%7lld %9.1f %9lld %9lld %9lld %6d %8lld %9zu %12lld %7lld\n", cycle,
              std::chrono::duration<double>(Clock::now() - since).count(),
              status_value(status, "VmRSS"), status_value(status, "RssAnon"),
              status_value(status, "VmHWM"), count_open_fds(pid), status_value(status, "Threads"),
              child_pids(pid).size(), transcripts, failed);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_daemon_soak: %s\n", what.c_str());
  return 1;
}

std::uint32_t ticket_of(const vocette::test::ServiceSignal& s) {
  guint32 ticket = 0;
  g_variant_get(s.args.get(), "(u)", &ticket);
  return ticket;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long long cycles = 2000;
  long long every = 100;
  int listen_ms = 400;
  std::vector<std::string> wrapper;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::max(1LL, std::atoll(argv[++i]));
    } else if (arg == "--every" && i + 1 < argc) {
      every = std::max(1LL, std::atoll(argv[++i]));
    } else if (arg == "--listen-ms" && i + 1 < argc) {
      listen_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--wrap") {
      while (++i < argc && std::string_view(argv[i]) != "--") wrapper.emplace_back(argv[i]);
    } else if (!arg.starts_with("--benchmark_")) {
      std::fprintf(stderr,
                   "usage: %s [--cycles N] [--every N] [--listen-ms N] [--wrap PROGRAM ARGS... "
                   "--]\n",
                   argv[0]);
      return 2;
    }
  }

  vocette::test::DaemonSandboxOptions options;
  options.prefix = STAGED_PREFIX;
  options.pipewire = true;
  options.worker_script = "text Hello there, world.\n";
  options.wrapper = wrapper;
  if (auto reason = vocette::test::speaking_sandbox_unavailable_reason(options)) {
    std::printf("bench_daemon_soak skipped: %s\n", reason->c_str());
    return 0;
  }
  auto made = DaemonSandbox::create(options);
  if (!made) return fail(made.error());
  DaemonSandbox& box = **made;
  if (auto cheap = box.keep_dictation_cheap(); !cheap) return fail(cheap.error());
  auto connected = box.connect(true);
  if (!connected) return fail(connected.error());
  BusClient& shell = **connected;
  auto started = box.start_and_wait(wrapper.empty() ? 30s : 120s);
  if (!started) return fail(started.error());
  auto pid = daemon_pid(shell);
  if (!pid) return fail("no process owns the service's name");

  // Sentences with short pauses, played again whenever they end: most Finish calls come
  // while speech is buffered.
  const fs::path wav = box.root() / "speech.wav";
  auto speech = vocette::test::make_padded_speech_wav(
      wav,
      "Good morning, this is a test of dictation. Please send the report by Friday, and "
      "thank you for your help with the weather forecast today.",
      0.0, 0.0);
  if (!speech) return fail(speech.error());
  std::optional<vocette::test::ChildProcess> player;

  std::printf("daemon pid %d%s, %lld cycles, a row every %lld; memory in kB\n", *pid,
              wrapper.empty() ? "" : " (under a wrapper)", cycles, every);
  std::printf("%7s %9s %9s %9s %9s %6s %8s %9s %12s %7s\n", "cycle", "seconds", "VmRSS", "RssAnon",
              "VmHWM", "fds", "threads", "children", "transcripts", "failed");
  const auto since = Clock::now();
  print_row(*pid, 0, 0, 0, since);
  long long transcripts = 0;
  long long failed = 0;
  for (long long cycle = 1; cycle <= cycles; ++cycle) {
    if (!player || !player->running()) {
      auto playing = box.pipewire()->start_playing(wav);
      if (!playing) return fail(playing.error());
      player.emplace(std::move(*playing));
    }
    shell.clear_signals();
    auto start = shell.call("Start");
    if (!start.ok()) return fail("Start: " + start.error_name + ": " + start.error_message);
    if (!shell.wait_for_state(kListening, 60s)) {
      // A failed cycle (a worker too slow under a profiler, the sandbox's microphone
      // gone for a moment) is counted, and the soak goes on.
      const auto states = shell.seen("StateChanged");
      std::printf("  cycle %lld did not reach listening: %s\n", cycle,
                  states.empty() ? "no state" : states.back().c_str());
      ++failed;
      shell.call("Stop");
      if (!shell.wait_for_state(kIdle, 60s))
        return fail("cycle " + std::to_string(cycle) +
                    " never ended; the daemon wrote: " + box.stderr_text(box.pid()));
      if (cycle % every == 0) print_row(*pid, cycle, transcripts, failed, since);
      continue;
    }
    shell.pump_for(std::chrono::milliseconds(listen_ms));
    if (!shell.call("Finish").ok()) return fail("Finish refused");
    if (!shell.wait_for_state(kIdle, 60s))
      return fail("cycle " + std::to_string(cycle) + " never ended");
    for (const auto& s : shell.signals()) {
      if (s.name == "DeliveryTicket") {
        ++transcripts;
        shell.call("ReportDelivery", g_variant_new("(u)", ticket_of(s)));
      }
    }
    if (cycle % every == 0) print_row(*pid, cycle, transcripts, failed, since);
  }
  if (player) player->stop();
  if (!shell.call("Quit").ok()) return fail("Quit refused");
  if (!box.wait_for_exit(box.pid(), 300s)) return fail("the daemon did not exit after Quit");
  return 0;
}
