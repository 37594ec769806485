// SPDX-License-Identifier: GPL-3.0-or-later
// From a Result leaving the recognition runtime to the Transcript signal in the shell's
// hands. The Result is sent on an event channel from a thread of its own, its instant
// taken at the send; the service handles it on the default main context as the daemon
// does; a client in a separate process (as the shell is) takes the signal's arrival time
// on a real private bus. Both ends read the same monotonic clock. The bare variant has
// the channel's handler emit the signal itself, which leaves the service's share.
//
// Run with `--transcript-client ADDRESS` the program is that client: it writes one
// Receipt to standard output per Transcript and ends when standard input closes.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "run_tool.h"
#include "runtime/event_channel.h"
#include "runtime/recognition_runtime.h"
#include "scratch_dir.h"
#include "service/bus_interface.h"
#include "service/dictation_service.h"
#include "service/settings.h"

namespace {

using namespace std::chrono_literals;
using namespace vocette;

constexpr std::string_view kClientFlag = "--transcript-client";
constexpr int kWarmUp = 200;
constexpr int kResults = 4000;

struct Receipt {
  std::uint64_t sequence = 0;
  std::int64_t received_ns = 0;  // steady clock
};
constexpr std::uint64_t kReady = UINT64_MAX;

std::int64_t steady_ns(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool write_receipt(Receipt r) {
  return write(STDOUT_FILENO, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

// ---- The client process ----

void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* name,
               GVariant* args, gpointer) {
  const auto received = MonotonicClock::now();
  if (std::string_view(name) != "Transcript") return;
  const char* text = nullptr;
  gboolean final = FALSE;
  g_variant_get(args, "(&sb)", &text, &final);
  const char* digits =
      std::find_if(text, text + std::strlen(text), [](char c) { return g_ascii_isdigit(c); });
  if (!write_receipt({std::strtoull(digits, nullptr, 10), steady_ns(received)})) std::exit(1);
}

int run_client(const char* address) {
  GErrorSlot error;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) {
    std::fprintf(stderr, "transcript client: %s\n", error.message().c_str());
    return 1;
  }
  // Every signal of the interface, as the shell listens, though only Transcript is timed.
  g_dbus_connection_signal_subscribe(connection.get(), nullptr, kInterfaceName, nullptr,
                                     kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                     nullptr, nullptr);
  // The bus has the match rule once it has answered a call sent after it.
  GVariantPtr id(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
  if (!id || !write_receipt({kReady, 0})) return 1;

  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](int, GIOCondition, gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  g_main_loop_run(loop.get());
  return 0;
}

// ---- The service side ----

class NoCue : public CuePlayer {
 public:
  void play() override {}
};

class NoCapture : public CaptureFactory {
 public:
  std::expected<std::unique_ptr<CaptureHandle>, std::string> open(const CaptureConfig&,
                                                                  std::optional<SpeechDetector>,
                                                                  EventSink) override {
    return std::unexpected("no microphone in the benchmark");
  }
};

// The next receipt from the client, or nothing after `limit`.
std::optional<Receipt> read_receipt(int fd, std::chrono::milliseconds limit) {
  Receipt r;
  auto* bytes = reinterpret_cast<char*>(&r);
  std::size_t got = 0;
  while (got < sizeof r) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const ssize_t n = read(fd, bytes + got, sizeof r - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return r;
}

// GSettings caches its schema source on first use, so the schema is compiled once for
// the whole run.
std::expected<GObjectPtr<GSettings>, std::string> open_memory_settings() {
  static test::ScratchDir schemas("vocette-bench-schemas");
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (!schemas.made()) return schemas.error();
    std::filesystem::copy_file(SCHEMA_PATH, schemas.path() / "com.brenvik.vocette.gschema.xml");
    if (auto compiled = test::run_tool({"glib-compile-schemas", schemas.path().string()});
        !compiled)
      return compiled.error();
    g_setenv("GSETTINGS_SCHEMA_DIR", schemas.path().c_str(), TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    return std::nullopt;
  }();
  if (failure) return std::unexpected(*failure);
  return open_settings();
}

// A service wired as the daemon wires it, on a private bus with settings in memory, with
// a current active generation, its 200 ms tick and a client process listening.
struct Rig {
  test::ScratchDir dir{"vocette-bench-service"};
  std::optional<test::PrivateBus> bus;
  GObjectPtr<GSettings> settings;
  GObjectPtr<GDBusConnection> connection;
  std::optional<RecognitionRuntime::Created> runtime;
  std::unique_ptr<DictationService> service;
  std::unique_ptr<BusObject> object;
  std::optional<EventSender> sender;
  std::optional<EventReceiver> receiver;
  GObjectPtr<GSubprocess> client;
  int receipts = -1;
  guint tick = 0;
  Generation generation = 0;
  std::string error;

  // `bare`: the channel's handler emits the Transcript itself instead of the service.
  explicit Rig(bool bare) { error = build(bare); }

  std::string build(bool bare) {
    if (!dir.made()) return dir.error();
    auto opened = open_memory_settings();
    if (!opened) return opened.error();
    settings = std::move(*opened);

    bus.emplace();
    if (!bus->up()) return bus->error();
    std::string why;
    connection = bus->connect(&why);
    if (!connection) return why;

    RuntimeOptions options;
    options.cache_path = dir.path() / "performance.json";
    options.model_directories = ModelDirectories{dir.path() / "none", dir.path() / "none"};
    auto created = RecognitionRuntime::create(
        RuntimeConfig{TEST_WORKER_PATH, (dir.path() / "vad.bin").string(),
                      dir.path() / "benchmark"},
        options);
    if (!created) return created.error();
    runtime.emplace(std::move(*created));
    runtime->runtime->set_live_mode("on");

    ServiceDependencies deps;
    deps.settings = settings.get();
    deps.connection = connection.get();
    deps.runtime = runtime->runtime;
    deps.capture_factory = std::make_unique<NoCapture>();
    deps.cue = std::make_unique<NoCue>();
    deps.quit = [] {};
    deps.model_directories = options.model_directories;
    service = std::make_unique<DictationService>(std::move(deps));
    auto registered = BusObject::register_object(
        connection.get(), [this](MethodCall& call) { service->handle_method_call(call); });
    if (!registered) return registered.error();
    object = std::move(*registered);

    auto handle = [this](RuntimeEvent event) { service->handle_event(std::move(event)); };
    runtime->events.attach(handle);
    auto [s, r] = make_event_channel();
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
    if (bare)
      receiver->attach([this](RuntimeEvent event) {
        const auto* result = event.get_if<RuntimeEvent::Result>();
        emit_signal(connection.get(), "Transcript",
                    g_variant_new("(sb)", result->text.c_str(), !result->partial));
      });
    else
      receiver->attach(handle);
    tick = g_timeout_add(
        kTickInterval.count(),
        +[](gpointer service) -> gboolean {
          static_cast<DictationService*>(service)->tick();
          return G_SOURCE_CONTINUE;
        },
        service.get());
    generation = runtime->runtime->begin_generation(true, false);

    GErrorSlot spawn_error;
    client.reset(g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                  spawn_error.out(), "/proc/self/exe", kClientFlag.data(),
                                  bus->address().c_str(), nullptr));
    if (!client) return spawn_error.message();
    receipts =
        g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(client.get())));
    auto ready = read_receipt(receipts, 10s);
    if (!ready || ready->sequence != kReady) return "the transcript client did not start";
    return {};
  }

  ~Rig() {
    if (client) {
      g_output_stream_close(g_subprocess_get_stdin_pipe(client.get()), nullptr, nullptr);
      g_subprocess_wait(client.get(), nullptr, nullptr);
    }
    if (tick) g_source_remove(tick);
    if (receiver) receiver->detach();
    if (runtime) runtime->events.detach();
    object.reset();
    service.reset();
    if (runtime) runtime->runtime->shutdown();
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
};

// The runtime's side: sends one Result when told and waits for the client's receipt,
// then wakes the main context. It never touches the service.
class ResultSource {
 public:
  ResultSource(Rig& rig, bool partial) : rig_(rig), partial_(partial), thread_([this] { run(); }) {}
  ~ResultSource() {
    stop_ = true;
    go_.release();
  }

  // Sends result number `n` and runs the default main context until the client has it;
  // the latency, or nothing when the Transcript did not arrive.
  std::optional<MonotonicClock::duration> deliver(std::uint64_t n) {
    next_ = n;
    go_.release();
    while (!done_.load(std::memory_order_acquire)) g_main_context_iteration(nullptr, TRUE);
    done_.store(false, std::memory_order_relaxed);
    return latency_;
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      const std::uint64_t n = next_;
      // Partials must be newer than the generation's wake sequence, which counts small.
      const std::uint64_t sequence = partial_ ? (1ull << 40) + n : n;
      const Instant sent = MonotonicClock::now();
      rig_.sender->send(RuntimeEvent::Result{"Result " + std::to_string(n) + " of the bench.",
                                             sent,
                                             rig_.generation,
                                             sequence,
                                             static_cast<std::uint32_t>(n),
                                             partial_,
                                             false,
                                             {}});
      auto receipt = read_receipt(rig_.receipts, 5s);
      if (receipt && receipt->sequence == n)
        latency_ = std::chrono::nanoseconds(receipt->received_ns - steady_ns(sent));
      else
        latency_.reset();
      done_.store(true, std::memory_order_release);
      g_main_context_wakeup(nullptr);
    }
  }

  Rig& rig_;
  const bool partial_;
  std::binary_semaphore go_{0};
  std::atomic<bool> done_{false};
  bool stop_ = false;
  std::uint64_t next_ = 0;
  std::optional<MonotonicClock::duration> latency_;
  std::jthread thread_;
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](int percent) { return us[(us.size() - 1) * percent / 100]; };
  state.counters["median_us"] = at(50);
  state.counters["p90_us"] = at(90);
  state.counters["p99_us"] = at(99);
  state.counters["max_us"] = us.back();
}

void run(benchmark::State& state, bool bare) {
  const bool partial = state.range(0) != 0;
  state.SetLabel(partial ? "partial" : "final");
  Rig rig(bare);
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  ResultSource source(rig, partial);

  std::uint64_t n = 0;
  for (int i = 0; i < kWarmUp; ++i)
    if (!source.deliver(++n)) return state.SkipWithError("no Transcript during warm-up");
  std::vector<double> us;
  us.reserve(kResults);
  for (auto _ : state) {
    auto latency = source.deliver(++n);
    if (!latency) return state.SkipWithError("a Transcript did not arrive");
    us.push_back(std::chrono::duration<double, std::micro>(*latency).count());
  }
  report(state, us);
}

void BM_ResultToTranscript(benchmark::State& state) {
  run(state, false);
}
void BM_BareEmission(benchmark::State& state) {
  run(state, true);
}
void final_and_partial(benchmark::internal::Benchmark* b) {
  b->ArgName("partial")
      ->Arg(0)
      ->Arg(1)
      ->Iterations(kResults)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}
BENCHMARK(BM_ResultToTranscript)->Apply(final_and_partial);
BENCHMARK(BM_BareEmission)->Apply(final_and_partial);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kClientFlag) return run_client(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
