// The installed daemon as a black box: the staged `vocette-daemon` runs as a child
// process on a private bus with its own settings, a model file scripting the test worker
// and, for dictation, a headless PipeWire whose virtual microphone hears espeak-ng speech.
// The test plays the GNOME Shell (owner of org.gnome.Shell) and any other program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "captured_run.h"
#include "daemon_sandbox.h"
#include "ggml_model_fixture.h"
#include "lavapipe.h"
#include "process_probe.h"
#include "run_tool.h"
#include "sandbox_fixture.h"
#include "special_files.h"
#include "speech_fixture.h"
#include "wait_until.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using test::BusClient;
using test::DaemonSandbox;
using test::DaemonSandboxOptions;
using test::MethodReply;

constexpr const char* kStartupError =
    "brenvik-whisper-framework: Vocette settings schema is not installed\n";
constexpr const char* kIdle = "idle/Ready";
constexpr const char* kPreparing = "preparing/Loading speech model\u2026";
constexpr const char* kListening = "listening/Listening\u2026";
constexpr const char* kTesting = "testing/Speak to test your microphone";
constexpr const char* kMicrophoneUnavailable = "Microphone unavailable: ";
constexpr const char* kAccessDenied = "com.brenvik.Vocette.AccessDenied";
constexpr const char* kAccessDeniedMessage =
    "Dictation state is controlled by the GNOME Shell extension";

// What the worker answers, and what cleanup makes of it: annotations and the blanks
// around them go, runs of blanks shrink to one, the ends are trimmed.
constexpr const char* kWorkerText = "text [BLANK_AUDIO]  Hello   there,  world. (music)\n";
constexpr const char* kCleanText = "Hello there, world.";

// A sandbox whose daemon dictates from the virtual microphone with this worker script.
DaemonSandboxOptions dictation(const std::string& worker_script = kWorkerText) {
  DaemonSandboxOptions options;
  options.pipewire = true;
  options.worker_script = worker_script;
  return options;
}

DaemonSandboxOptions without_schema() {
  DaemonSandboxOptions options;
  options.schema = false;
  return options;
}

// The first argument of a recorded signal.
GVariantPtr first_arg(const test::ServiceSignal& s) {
  return GVariantPtr(g_variant_get_child_value(s.args.get(), 0));
}
double level_of(const test::ServiceSignal& s) {
  return g_variant_get_double(first_arg(s).get());
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// How many lines of the worker's event log are exactly `event`.
int worker_events(const DaemonSandbox& box, const std::string& event) {
  std::ifstream log(box.worker_log());
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line == event;
  return n;
}

std::string describe(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += "[" + i + "] ";
  return out;
}

// Every owner change of a bus name, seen from a connection of its own.
class NameHistory {
 public:
  NameHistory(GDBusConnection* connection, const char* name) : connection_(connection) {
    id_ = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
           gpointer self) {
          const char* new_owner = nullptr;
          g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &new_owner);
          static_cast<NameHistory*>(self)->owners.emplace_back(new_owner);
        },
        this, nullptr);
  }
  ~NameHistory() { g_dbus_connection_signal_unsubscribe(connection_, id_); }

  std::vector<std::string> owners;

 private:
  GDBusConnection* connection_;
  unsigned id_ = 0;
};

class DaemonTest : public ::testing::Test {
 protected:
  // A sandbox whose settings keep dictation cheap.
  std::unique_ptr<DaemonSandbox> sandbox(DaemonSandboxOptions options = {}) {
    options.prefix = STAGED_PREFIX;
    return test::make_test_sandbox(options, skip_reason_);
  }

  std::unique_ptr<BusClient> client(const DaemonSandbox& box, bool shell) {
    auto connected = box.connect(shell);
    EXPECT_TRUE(connected) << connected.error();
    return connected ? std::move(*connected) : nullptr;
  }

  // Spoken English with silence around it, in the sandbox.
  std::filesystem::path speech(const DaemonSandbox& box, const std::string& text, double lead_s,
                               double trail_s) {
    auto path = box.root() / "speech.wav";
    auto made = test::make_padded_speech_wav(path, text, lead_s, trail_s);
    EXPECT_TRUE(made) << made.error();
    return path;
  }

  // Start from the shell, up to listening.
  void start_listening(BusClient& shell) {
    MethodReply started = shell.call("Start");
    ASSERT_TRUE(started.ok()) << started.error_name << ": " << started.error_message;
    ASSERT_TRUE(shell.wait_for_state(kListening, 60s)) << describe(shell.seen("StateChanged"));
  }

  // The daemon ends with status 0 and wrote nothing on either stream.
  void expect_orderly_exit(DaemonSandbox& box, pid_t pid) {
    auto ended = box.wait_for_exit(pid, 60s);
    ASSERT_TRUE(ended) << "the daemon did not exit";
    EXPECT_TRUE(ended->exited) << "killed by signal " << ended->status;
    EXPECT_EQ(ended->status, 0);
    EXPECT_EQ(box.stderr_text(pid), "");
    EXPECT_EQ(box.stdout_text(pid), "");
  }

  std::string skip_reason_;
};

#define SANDBOX_OR_SKIP(box, ...) VOCETTE_MADE_OR_SKIP(box, skip_reason_, sandbox(__VA_ARGS__))

// --- start-up and shutdown ------------------------------------------------------------

// Children of `parent` that have ended but were not reaped.
int zombie_children(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    zombies += ppid == parent && state == 'Z';
  }
  return zombies;
}

TEST_F(DaemonTest, MissingSchemaIsOneLineOnStandardErrorAndExitStatusOne) {
  SANDBOX_OR_SKIP(box, without_schema());
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  NameHistory history(shell->connection(), kBusName);
  ASSERT_EQ(shell->call("GetState").error_name, "org.freedesktop.DBus.Error.NameHasNoOwner");

  auto pid = box->start();
  ASSERT_TRUE(pid) << pid.error();
  auto ended = box->wait_for_exit(*pid);
  ASSERT_TRUE(ended) << "the daemon did not exit";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->status, 1);
  EXPECT_EQ(box->stderr_text(*pid), kStartupError);
  EXPECT_EQ(box->stdout_text(*pid), "");
  // Owner changes are broadcast in order: a GetState round trip after the exit would
  // come after any of them.
  EXPECT_EQ(shell->call("GetState").error_name, "org.freedesktop.DBus.Error.NameHasNoOwner");
  shell->pump_for(100ms);
  EXPECT_TRUE(history.owners.empty()) << describe(history.owners);
}

TEST_F(DaemonTest, WithoutTheShellOnTheBusTheDaemonEndsAtOnce) {
  SANDBOX_OR_SKIP(box);
  auto pid = box->start();
  ASSERT_TRUE(pid) << pid.error();
  expect_orderly_exit(*box, *pid);
  EXPECT_FALSE(box->bus().has_owner(kBusName));
}

TEST_F(DaemonTest, SecondDaemonEndsAndTheFirstGoesOnServing) {
  SANDBOX_OR_SKIP(box);
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto first = box->start_and_wait();
  ASSERT_TRUE(first) << first.error();
  NameHistory history(shell->connection(), kBusName);
  // The bus handles a connection's messages in order: the match rule is in force now.
  ASSERT_TRUE(shell->call("GetState").ok());

  auto second = box->start();
  ASSERT_TRUE(second) << second.error();
  expect_orderly_exit(*box, *second);

  EXPECT_TRUE(test::process_alive(*first));
  MethodReply state = shell->call("GetState");
  ASSERT_TRUE(state.ok()) << state.error_message;
  EXPECT_STREQ(g_variant_get_type_string(state.value.get()), "(ss)");
  const char* name = nullptr;
  const char* detail = nullptr;
  g_variant_get(state.value.get(), "(&s&s)", &name, &detail);
  EXPECT_EQ(std::string(name) + "/" + detail, kIdle);
  // The name never changed hands.
  EXPECT_TRUE(history.owners.empty()) << describe(history.owners);
}

TEST_F(DaemonTest, QuitRepliesThenShutsDownSendingIdle) {
  SANDBOX_OR_SKIP(box);
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  MethodReply quit = shell->call("Quit");
  ASSERT_TRUE(quit.ok()) << quit.error_name << ": " << quit.error_message;
  EXPECT_STREQ(g_variant_get_type_string(quit.value.get()), "()");
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  expect_orderly_exit(*box, *pid);
  EXPECT_FALSE(box->bus().has_owner(kBusName));
}

TEST_F(DaemonTest, TheBusStartsTheDaemonFromItsActivationFile) {
  DaemonSandboxOptions options;
  options.activation = true;
  SANDBOX_OR_SKIP(box, options);
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);

  // An ordinary call, which may start the service.
  GErrorSlot error;
  GVariantPtr state(g_dbus_connection_call_sync(
      shell->connection(), kBusName, kObjectPath, kInterfaceName, "GetState", nullptr,
      G_VARIANT_TYPE("(ss)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, error.out()));
  ASSERT_TRUE(state) << error.message();
  const char* name = nullptr;
  const char* detail = nullptr;
  g_variant_get(state.get(), "(&s&s)", &name, &detail);
  EXPECT_EQ(std::string(name) + "/" + detail, kIdle);

  GVariantPtr pid_reply(g_dbus_connection_call_sync(
      shell->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
  ASSERT_TRUE(pid_reply) << error.message();
  guint32 pid = 0;
  g_variant_get(pid_reply.get(), "(u)", &pid);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
      box->prefix() / "bin/vocette-daemon", ec));

  ASSERT_TRUE(shell->call("Quit").ok());
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid); }, 30s));
  EXPECT_FALSE(box->bus().has_owner(kBusName));
}

// A dictation ended from outside the service: the last state is "idle", the process
// ends with 0 and no worker outlives it.
enum class Ending { Sigterm, ShellLeaves };

class DictationEndedFromOutside : public DaemonTest,
                                  public ::testing::WithParamInterface<Ending> {};

TEST_P(DictationEndedFromOutside, EndsInOrderLeavingNoWorker) {
  SANDBOX_OR_SKIP(box, dictation());
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  start_listening(*shell);
  // The recognizer and the speech detector run now.
  EXPECT_EQ(box->worker_processes(*pid).size(), 2u);

  shell->clear_signals();
  if (GetParam() == Ending::Sigterm) {
    ASSERT_EQ(kill(*pid, SIGTERM), 0);
  } else {
    ASSERT_TRUE(shell->release_shell());
  }
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  expect_orderly_exit(*box, *pid);
  shell->pump_for(100ms);
  EXPECT_EQ(describe(shell->seen("StateChanged")), describe({kIdle}));
  EXPECT_TRUE(box->orphaned_workers().empty());
}

INSTANTIATE_TEST_SUITE_P(, DictationEndedFromOutside,
                         ::testing::Values(Ending::Sigterm, Ending::ShellLeaves),
                         [](const auto& info) {
                           return info.param == Ending::Sigterm ? "Sigterm" : "ShellLeaves";
                         });

// --- the bus interface -----------------------------------------------------------------

TEST_F(DaemonTest, OutsidersAreRefusedAndUndeclaredMembersAreUnknown) {
  SANDBOX_OR_SKIP(box);
  auto shell = client(*box, true);
  auto outsider = client(*box, false);
  ASSERT_TRUE(shell && outsider);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  struct Gated {
    const char* method;
    GVariant* args;
  };
  for (const auto& [method, args] :
       {Gated{"Start", nullptr}, Gated{"Stop", nullptr}, Gated{"Finish", nullptr},
        Gated{"Quit", nullptr}, Gated{"ReportDelivery", g_variant_new("(u)", 1u)}}) {
    SCOPED_TRACE(method);
    MethodReply refused = outsider->call(method, args);
    EXPECT_EQ(refused.error_name, kAccessDenied);
    EXPECT_EQ(refused.error_message, kAccessDeniedMessage);
  }
  // Members of the interface that its description does not declare, from either side.
  for (BusClient* caller : {outsider.get(), shell.get()}) {
    MethodReply unknown = caller->call("Pause");
    EXPECT_EQ(unknown.error_name, "com.brenvik.Vocette.UnknownMethod");
    EXPECT_EQ(unknown.error_message, "Unknown Vocette method");
  }
  MethodReply state = outsider->call("GetState");
  ASSERT_TRUE(state.ok()) << state.error_message;
  const char* name = nullptr;
  const char* detail = nullptr;
  g_variant_get(state.value.get(), "(&s&s)", &name, &detail);
  EXPECT_EQ(std::string(name) + "/" + detail, kIdle);
  EXPECT_TRUE(shell->seen("StateChanged").empty()) << describe(shell->seen());
  EXPECT_TRUE(test::process_alive(*pid));
}

// --- dictation -------------------------------------------------------------------------

TEST_F(DaemonTest, SpeechBecomesACleanTranscriptWhoseDeliveryTheExporterShows) {
  SANDBOX_OR_SKIP(box, dictation());
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  // The cue is on, with a player but no sound file on this machine: nothing may break.
  ASSERT_TRUE(box->set("audio-cues", "true"));

  start_listening(*shell);
  auto states = shell->seen("StateChanged");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), kPreparing);

  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
  ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());

  // The ticket comes immediately before its transcript.
  const auto& all = shell->signals();
  std::size_t at = 0;
  while (all[at].name != "Transcript") ++at;
  ASSERT_GT(at, 0u);
  ASSERT_EQ(all[at - 1].name, "DeliveryTicket") << describe(shell->seen());
  EXPECT_EQ(all[at].describe(), std::string(kCleanText) + "|true");
  const guint32 ticket = g_variant_get_uint32(first_arg(all[at - 1]).get());
  EXPECT_TRUE(shell->wait_for_state(kListening, 30s)) << describe(shell->seen());
  const auto seen_states = shell->seen("StateChanged");
  EXPECT_NE(std::find(seen_states.begin(), seen_states.end(), "recognizing/Recognizing\u2026"),
            seen_states.end())
      << describe(seen_states);

  MethodReply delivered = shell->call("ReportDelivery", g_variant_new("(u)", ticket));
  ASSERT_TRUE(delivered.ok()) << delivered.error_message;

  // The real exporter, reaching the daemon over the private bus.
  auto exported = test::run_captured({(box->prefix() / "bin/vocette-diagnostics").string()},
                                     box->environment());
  ASSERT_TRUE(exported.started) << exported.error;
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  auto report = nlohmann::json::parse(exported.out);
  // Measurement ids count from 1 and the log is far from its 100 entries, so the
  // ticket's measurement is at index ticket - 1.
  const auto& measurements = report.at("measurements");
  ASSERT_LE(ticket, measurements.size()) << exported.out;
  const auto& final = measurements[ticket - 1];
  EXPECT_EQ(final.value("kind", ""), "final") << final.dump();
  EXPECT_EQ(final.value("endpoint_reason", ""), "silence") << final.dump();
  ASSERT_TRUE(final.contains("delivery_ms")) << final.dump();
  EXPECT_GE(final["delivery_ms"].get<double>(), 0.0);
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    if (i + 1 != ticket) {
      EXPECT_FALSE(measurements[i].contains("delivery_ms")) << i;
    }
  }

  shell->clear_signals();
  ASSERT_TRUE(shell->call("Finish").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  // The cue players (two by now) are never waited for, yet none is left a zombie.
  EXPECT_TRUE(test::wait_until([&] { return zombie_children(*pid) == 0; }, 10s));
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

TEST_F(DaemonTest, FinishWhileSpeakingStillDeliversTheLastUtterance) {
  SANDBOX_OR_SKIP(box, dictation());
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  start_listening(*shell);

  // A long sentence; Finish comes once the meter shows it arriving, well before its end.
  auto player = box->pipewire()->start_playing(
      speech(*box,
             "This sentence goes on and on for quite a while so that it is still being "
             "spoken when the shell asks to finish the dictation.",
             0.3, 0.0));
  ASSERT_TRUE(player) << player.error();
  // Levels come at most every 80 ms: eight loud ones are well past the 0.12 s of speech
  // that opens an utterance.
  const bool speaking = shell->pump_until(
      [&] {
        int loud = 0;
        for (const auto& s : shell->signals())
          loud += s.name == "LevelChanged" && level_of(s) > 0.1;
        return loud >= 8;
      },
      30s);
  ASSERT_TRUE(speaking) << "no loud level arrived";
  ASSERT_TRUE(shell->call("Finish").ok());

  ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
  EXPECT_EQ(shell->seen("Transcript"), std::vector<std::string>{std::string(kCleanText) + "|true"});
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen("StateChanged"));
  const auto states = shell->seen("StateChanged");
  EXPECT_NE(std::find(states.begin(), states.end(), "finishing/Finishing recognition\u2026"),
            states.end())
      << describe(states);

  MethodReply report = shell->call("GetDiagnostics");
  ASSERT_TRUE(report.ok()) << report.error_message;
  const char* text = nullptr;
  g_variant_get(report.value.get(), "(&s)", &text);
  const auto parsed = nlohmann::json::parse(text);
  int finished = 0;
  for (const auto& m : parsed.at("measurements"))
    finished += m.value("kind", "") == "final" && m.value("endpoint_reason", "") == "finish";
  EXPECT_EQ(finished, 1) << text;
}

// Speech that starts at the press, or soon after, while the recognizer still loads: the
// microphone is open from Start, so the one final holds the whole sentence.
TEST_F(DaemonTest, SpeechFromThePressIsKeptWhileTheModelLoads) {
  // The recognizer takes 1.5 s to load; its answer tells how much audio it was given.
  SANDBOX_OR_SKIP(box, dictation("text heard {bytes} bytes\n[start]\nsleep 1500\nready\n"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  const auto wav = box->root() / "press.wav";
  auto spoken = test::make_padded_speech_wav(wav, "Good morning, this is a test.", 0.0, 1.5);
  ASSERT_TRUE(spoken) << spoken.error();
  for (const auto after : {0ms, 300ms, 1000ms}) {
    SCOPED_TRACE(std::to_string(after.count()) + " ms after Start");
    // A fresh daemon each time, so every round loads the recognizer again.
    auto pid = box->start_and_wait();
    ASSERT_TRUE(pid) << pid.error();
    shell->clear_signals();
    ASSERT_TRUE(shell->call("Start").ok());
    shell->pump_for(after);
    auto player = box->pipewire()->start_playing(wav);
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
    shell->pump_for(500ms);
    const auto transcripts = shell->seen("Transcript");
    ASSERT_EQ(transcripts.size(), 1u) << describe(transcripts);
    long bytes = 0;
    ASSERT_EQ(std::sscanf(transcripts[0].c_str(), "heard %ld bytes", &bytes), 1) << transcripts[0];
    // All of the speech, with the countdown's silence after it.
    EXPECT_GE(bytes / 32000.0, *spoken + 0.5) << transcripts[0];
    const auto states = shell->seen("StateChanged");
    EXPECT_NE(std::find(states.begin(), states.end(), kListening), states.end())
        << describe(states);
    ASSERT_TRUE(shell->call("Quit").ok());
    expect_orderly_exit(*box, *pid);
  }
}

// A recognizer that takes 40 s to load while the user goes on talking: what waits for it
// is the last 30 s, and listening begins saying so.
TEST_F(DaemonTest, ALongPreparationKeepsTheLast30SecondsAndSaysSo) {
  SANDBOX_OR_SKIP(box, dictation("text heard {bytes} bytes\n[start]\nsleep 40000\nready\n"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  const auto wav = box->root() / "sentence.wav";
  auto spoken = test::make_padded_speech_wav(wav, "Good morning, this is a test.", 0.2, 1.5);
  ASSERT_TRUE(spoken) << spoken.error();
  ASSERT_TRUE(shell->call("Start").ok());
  const auto began = std::chrono::steady_clock::now();
  int played = 0;
  while (std::chrono::steady_clock::now() - began < 38s) {
    ASSERT_TRUE(box->pipewire()->play(wav));
    ++played;
  }
  // Seen at some point: the finals of the kept utterances follow at once.
  const std::string kept_only =
      "listening/Listening\u2026 Only the last 30 seconds said while the model loaded were kept";
  ASSERT_TRUE(shell->pump_until(
      [&] {
        const auto states = shell->seen("StateChanged");
        return std::find(states.begin(), states.end(), kept_only) != states.end();
      },
      60s))
      << describe(shell->seen("StateChanged"));
  ASSERT_TRUE(shell->pump_until([&] { return shell->seen("Transcript").size() >= 2; }, 60s));
  shell->pump_for(2s);
  long kept = 0;
  const auto transcripts = shell->seen("Transcript");
  for (const auto& t : transcripts) {
    long bytes = 0;
    ASSERT_EQ(std::sscanf(t.c_str(), "heard %ld bytes", &bytes), 1) << t;
    kept += bytes;
  }
  EXPECT_LT(static_cast<int>(transcripts.size()), played) << describe(transcripts);
  EXPECT_LE(kept, 30 * 32000) << describe(transcripts);
  EXPECT_GE(kept, 20 * 32000) << describe(transcripts);
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

TEST_F(DaemonTest, StopWhilePreparingLeavesNothing) {
  SANDBOX_OR_SKIP(box, dictation("text heard {bytes} bytes\n[start]\nsleep 1500\nready\n"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(shell->call("Start").ok());
  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.0, 1.0)));
  ASSERT_TRUE(shell->call("Stop").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 10s)) << describe(shell->seen());
  // The next dictation hears only what is said in it.
  shell->clear_signals();
  start_listening(*shell);
  shell->pump_for(3s);
  EXPECT_TRUE(shell->seen("Transcript").empty()) << describe(shell->seen());
  EXPECT_EQ(worker_events(*box, "request 0"), 0) << "a held utterance reached the recognizer";
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

TEST_F(DaemonTest, MissingMicrophoneFailsTheTestAndTheDictation) {
  SANDBOX_OR_SKIP(box, dictation());
  ASSERT_TRUE(box->set("microphone", "'no_such_microphone'"));
  auto shell = client(*box, true);
  auto outsider = client(*box, false);
  ASSERT_TRUE(shell && outsider);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  MethodReply test = outsider->call("StartTest");
  EXPECT_EQ(test.error_name, "com.brenvik.Vocette.Error");
  EXPECT_TRUE(test.error_message.starts_with(kMicrophoneUnavailable)) << test.error_message;
  EXPECT_GT(test.error_message.size(), std::string(kMicrophoneUnavailable).size());
  EXPECT_TRUE(shell->wait_for_state("error/" + test.error_message, 30s)) << describe(shell->seen());

  // The microphone opens at Start: its failure is Start's reply, before any model loads.
  shell->clear_signals();
  MethodReply start = shell->call("Start");
  EXPECT_EQ(start.error_name, "com.brenvik.Vocette.Error");
  EXPECT_EQ(start.error_message, test.error_message);
  EXPECT_TRUE(shell->wait_for_state("error/" + test.error_message, 60s)) << describe(shell->seen());
  EXPECT_EQ(shell->seen("StateChanged").front(), kPreparing);

  // Back on a microphone that exists, the next dictation listens.
  ASSERT_TRUE(box->set("microphone", "''"));
  shell->clear_signals();
  start_listening(*shell);
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

TEST_F(DaemonTest, ChangingTheModelEndsTheDictationAndItsTranscripts) {
  // Recognition is slow enough that the model changes while the utterance is in work.
  SANDBOX_OR_SKIP(box, dictation(std::string(kWorkerText) + "delay-ms 2000\n"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  start_listening(*shell);

  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
  ASSERT_TRUE(shell->wait_for_state("recognizing/Recognizing\u2026", 30s))
      << describe(shell->seen());
  shell->clear_signals();
  const auto released = [&] { return worker_events(*box, "eof") + worker_events(*box, "sigterm"); };
  const int released_before = released();
  ASSERT_TRUE(box->set("model", "'small'"));
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());

  // The old model's recognizer is released (closed or terminated) after the utterance's
  // job, so by then any transcript of it would have been sent.
  ASSERT_TRUE(test::wait_until([&] { return released() > released_before; }, 30s))
      << "the recognizer of the old model was not released; worker log:\n"
      << file_text(box->worker_log());
  ASSERT_TRUE(shell->call("GetState").ok());
  shell->pump_for(200ms);
  EXPECT_TRUE(shell->seen("Transcript").empty()) << describe(shell->seen());
  EXPECT_TRUE(shell->seen("DeliveryTicket").empty()) << describe(shell->seen());
  EXPECT_EQ(describe(shell->seen("StateChanged")), describe({kIdle}));
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

TEST_F(DaemonTest, MicrophoneTestStreamsTheLevelToAnyCaller) {
  SANDBOX_OR_SKIP(box, dictation());
  auto shell = client(*box, true);
  auto outsider = client(*box, false);
  ASSERT_TRUE(shell && outsider);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  MethodReply started = outsider->call("StartTest");
  ASSERT_TRUE(started.ok()) << started.error_name << ": " << started.error_message;
  EXPECT_TRUE(shell->wait_for_state(kTesting, 30s)) << describe(shell->seen());
  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Testing, one, two, three.", 0.2, 0.5)));

  const auto loudest = [&] {
    double top = -1;
    for (const auto& s : shell->signals())
      if (s.name == "LevelChanged") top = std::max(top, level_of(s));
    return top;
  };
  EXPECT_TRUE(shell->pump_until([&] { return loudest() > 0.3; }, 30s)) << loudest();
  for (const auto& s : shell->signals()) {
    if (s.name != "LevelChanged") continue;
    const double level = level_of(s);
    EXPECT_TRUE(level >= 0.0 && level <= 1.0) << level;
  }
  EXPECT_TRUE(shell->seen("Transcript").empty());

  ASSERT_TRUE(outsider->call("StopTest").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen("StateChanged"));
  shell->clear_signals();
  ASSERT_TRUE(outsider->call("GetState").ok());
  shell->pump_for(300ms);
  EXPECT_TRUE(shell->seen("LevelChanged").empty()) << "levels after the test ended";
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

// --- what the disk and other clients can do ---------------------------------------------

// The daemon's promise, from the signal to the end of the process: stopping the capture
// (a speech-detection exchange of at most 1 s, the detector's termination 500 ms), the
// 3 s it waits for the recognition thread, and the termination of the workers of a
// thread left behind (1 s).
constexpr auto kShutdownBound = 6s;

// With "auto", every Start reads the performance cache on the recognition thread. A FIFO
// there used to hold that read, and SIGTERM waited for it, until something wrote.
TEST_F(DaemonTest, NoFileAtTheCachePathHoldsStartOrShutdown) {
  SANDBOX_OR_SKIP(box, dictation());
  ASSERT_TRUE(box->set("recognition-backend", "'auto'"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  const auto cache = box->root() / "cache/brenvik-whisper/performance.json";
  std::filesystem::create_directories(cache.parent_path());
  auto clear_cache = [&] {
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
    std::filesystem::remove_all(cache.string() + ".target", ec);
  };

  for (const auto& file : test::every_special_file()) {
    SCOPED_TRACE(test::describe(file));
    clear_cache();
    if (auto made = test::make_special_file(cache, file); !made) {
      ASSERT_EQ(file.kind, test::SpecialKind::Device) << made.error();
      continue;  // no right to mknod here
    }
    shell->clear_signals();
    start_listening(*shell);
    ASSERT_TRUE(shell->call("Stop").ok());
    ASSERT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen("StateChanged"));
  }

  clear_cache();
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  start_listening(*shell);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(*pid, SIGTERM), 0);
  auto ended = box->wait_for_exit(*pid, 60s);
  ASSERT_TRUE(ended) << "the daemon did not exit";
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, kShutdownBound);
  RecordProperty(
      "sigterm_to_exit_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(ended->exited && ended->status == 0);
  EXPECT_FALSE(box->bus().has_owner(kBusName));
  EXPECT_TRUE(box->orphaned_workers().empty());
}

// Nobody would see the levels of a test whose caller has gone, and the idle exit waits
// for the test; another client's leaving is no reason to end it.
TEST_F(DaemonTest, MicrophoneTestEndsWhenItsCallerLeaves) {
  SANDBOX_OR_SKIP(box, dictation());
  auto shell = client(*box, true);
  auto caller = client(*box, false);
  auto other = client(*box, false);
  ASSERT_TRUE(shell && caller && other);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  ASSERT_TRUE(caller->call("StartTest").ok());
  ASSERT_TRUE(shell->wait_for_state(kTesting, 30s)) << describe(shell->seen());
  ASSERT_TRUE(other->call("StartTest").ok());  // already running: only a reply
  other.reset();
  shell->clear_signals();
  shell->pump_for(500ms);
  EXPECT_TRUE(shell->seen("StateChanged").empty()) << describe(shell->seen("StateChanged"));
  EXPECT_FALSE(shell->seen("LevelChanged").empty());

  caller.reset();
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen("StateChanged"));
  shell->clear_signals();
  shell->pump_for(300ms);
  EXPECT_TRUE(shell->seen("LevelChanged").empty()) << "the microphone is still open";
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

#ifdef REFERENCE_WORKER_PATH
// The real worker's Whisper engine behind the daemon: a generated Whisper file is the
// user's "base" model, and the staged stand-in hands it to the real worker.
TEST_F(DaemonTest, SpeechBecomesTheWhisperModelsTranscript) {
  test::ScratchDir scratch("vocette-whisper-model");
  test::GgmlModelRecipe recipe;
  recipe.transcript = "Dictated by the Whisper engine.";
  const auto model = scratch.path() / "ggml-base.bin";
  auto made = test::make_ggml_model(recipe, model);
  ASSERT_TRUE(made) << made.error();
  DaemonSandboxOptions options = dictation();
  options.user_model_file = model;
  options.ggml_worker = REFERENCE_WORKER_PATH;
  SANDBOX_OR_SKIP(box, options);
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  start_listening(*shell);
  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
  ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
  EXPECT_EQ(shell->seen("Transcript"),
            std::vector<std::string>{"Dictated by the Whisper engine.|true"});
  ASSERT_TRUE(shell->call("Finish").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}

// The same on the GPU back end, which is Mesa's lavapipe here (made visible to ggml, and
// the loader pointed at it alone): the back end "gpu" as set, and "auto", whose full
// measurement times the CPU and the GPU for real and keeps the faster CPU.
TEST_F(DaemonTest, GpuAndAutomaticBackEndsDictateOnLavapipe) {
  const auto manifest = test::lavapipe_manifest();
  if (!manifest) GTEST_SKIP() << manifest.error();
  // The sandbox hands this process's environment to the daemon and so to its workers.
  test::LavapipeEnvironment lavapipe(*manifest);

  test::ScratchDir scratch("vocette-whisper-model");
  test::GgmlModelRecipe recipe;
  recipe.transcript = "Dictated on the GPU.";
  const auto model = scratch.path() / "ggml-base.bin";
  auto made = test::make_ggml_model(recipe, model);
  ASSERT_TRUE(made) << made.error();
  for (const char* backend : {"gpu", "auto"}) {
    SCOPED_TRACE(backend);
    DaemonSandboxOptions options = dictation();
    options.user_model_file = model;
    options.ggml_worker = REFERENCE_WORKER_PATH;
    SANDBOX_OR_SKIP(box, options);
    ASSERT_TRUE(box->set("recognition-backend", std::string("'") + backend + "'"));
    const bool automatic = std::string(backend) == "auto";
    if (automatic) {
      ASSERT_TRUE(box->set("full-tuning-pending", "true"));
    }
    auto shell = client(*box, true);
    ASSERT_TRUE(shell);
    auto pid = box->start_and_wait();
    ASSERT_TRUE(pid) << pid.error();
    start_listening(*shell);
    ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
    ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
    EXPECT_EQ(shell->seen("Transcript"), std::vector<std::string>{"Dictated on the GPU.|true"});

    auto exported = test::run_captured({(box->prefix() / "bin/vocette-diagnostics").string()},
                                       box->environment());
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    const auto report = nlohmann::json::parse(exported.out);
    std::map<std::string, int> benchmark_runs;
    std::string final_backend;
    for (const auto& m : report.at("measurements")) {
      if (m.value("kind", "") == "benchmark" && m.value("status", "") == "success") {
        ++benchmark_runs[m.value("backend", "?")];
      }
      if (m.value("kind", "") == "final") final_backend = m.value("backend", "");
    }
    EXPECT_EQ(final_backend, automatic ? "cpu" : "gpu") << exported.out;
    // The pass's runs (five on the CPU, the GPU's until the early limit stops it), and the
    // session's warm-up, which is recorded as a benchmark run too.
    if (automatic) {
      EXPECT_GE(benchmark_runs["cpu"], 5) << exported.out;
      EXPECT_GE(benchmark_runs["gpu"], 3) << exported.out;
    }
    ASSERT_TRUE(shell->call("Finish").ok());
    EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
    ASSERT_TRUE(shell->call("Quit").ok());
    expect_orderly_exit(*box, *pid);
  }
}

// The installed Silero model as the daemon's speech detector: noise alone starts no
// utterance, and speech after it is cut and recognised.
TEST_F(DaemonTest, TheSileroModelIgnoresNoiseAndFindsTheSpeech) {
  DaemonSandboxOptions options = dictation();
  options.ggml_worker = REFERENCE_WORKER_PATH;
  options.detection_model = SILERO_MODEL;
  SANDBOX_OR_SKIP(box, options);
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();
  start_listening(*shell);
  const auto requests = [&] {
    std::ifstream log(box->worker_log());
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.starts_with("request ");
    return n;
  };
  const int warmed_up = requests();

  const auto noise = box->root() / "noise.wav";
  ASSERT_TRUE(test::run_tool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", noise.string(),
                              "synth", "4", "brownnoise", "vol", "0.5"}));
  shell->clear_signals();
  ASSERT_TRUE(box->pipewire()->play(noise));
  shell->pump_for(1500ms);  // past the segmenter's trailing silence
  EXPECT_TRUE(shell->seen("Transcript").empty()) << describe(shell->seen());
  EXPECT_EQ(requests(), warmed_up) << "noise reached the recognition worker";

  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
  ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
  EXPECT_EQ(shell->seen("Transcript"), std::vector<std::string>{std::string(kCleanText) + "|true"});
  ASSERT_TRUE(shell->call("Finish").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}
#endif

#ifdef PARAKEET_MODELS
// The staged Parakeet worker behind the daemon: the user's "parakeet" directory holds a
// generated Parakeet file, and the language decides whether the daemon starts at all.
TEST_F(DaemonTest, SpeechBecomesTheParakeetModelsTranscriptAndItsLanguagesAreKept) {
  DaemonSandboxOptions options = dictation();
  SANDBOX_OR_SKIP(box, options);
  const auto dir = box->root() / "home/.local/share/brenvik-whisper/models/parakeet-v3";
  std::filesystem::create_directories(dir);
  test::GgmlModelRecipe recipe;
  recipe.kind = "parakeet";
  recipe.transcript = "Dictée par Parakeet, sans faute.";
  auto made = test::make_ggml_model(recipe, dir / "ggml-parakeet-tdt-0.6b-v3.bin");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(box->set("model", "'parakeet'"));
  ASSERT_TRUE(box->set("language", "'ja'"));
  auto shell = client(*box, true);
  ASSERT_TRUE(shell);
  auto pid = box->start_and_wait();
  ASSERT_TRUE(pid) << pid.error();

  MethodReply refused = shell->call("Start");
  EXPECT_EQ(refused.error_message,
            "Parakeet supports 25 European languages. Choose a supported language or a "
            "Whisper model.");

  ASSERT_TRUE(box->set("language", "'fr'"));
  start_listening(*shell);
  ASSERT_TRUE(box->pipewire()->play(speech(*box, "Good morning, this is a test.", 0.5, 1.5)));
  ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 60s)) << describe(shell->seen());
  EXPECT_EQ(shell->seen("Transcript"),
            std::vector<std::string>{"Dictée par Parakeet, sans faute.|true"});
  ASSERT_TRUE(shell->call("Finish").ok());
  EXPECT_TRUE(shell->wait_for_state(kIdle, 30s)) << describe(shell->seen());
  ASSERT_TRUE(shell->call("Quit").ok());
  expect_orderly_exit(*box, *pid);
}
#endif

}  // namespace
}  // namespace vocette
