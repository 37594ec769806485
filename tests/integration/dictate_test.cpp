// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-dictate from the staged prefix as a black box: a child process with the
// sandbox's settings, models and headless PipeWire, its standard input a pipe the test
// writes to, its output in files. The test worker stands in for the recognition worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "latency_report.h"
#include "narration.h"
#include "process_probe.h"
#include "sandbox_fixture.h"
#include "speech_fixture.h"
#include "wait_until.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonSandbox;
using test::DaemonSandboxOptions;

// The worker's answer, which cleanup turns into kCleanText, and a recognition time and
// audio length of its own for the table to show.
constexpr const char* kWorkerScript =
    "text [BLANK_AUDIO]  Hello   there,  world. (music)\n"
    "metrics {\"inference_ms\": 12.5, \"audio_ms\": 1750}\n";
constexpr const char* kCleanText = "Hello there, world.";
// The first listening state, which tells how to finish: the microphone is open.
constexpr const char* kListening = dictate::kListeningFirst;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The staged vocette-dictate as a child: standard input a pipe held here, standard output
// and error in files. Killed and reaped if a test leaves it running.
class DictateRun {
 public:
  DictateRun(const DaemonSandbox& box, const std::vector<std::string>& args)
      : out_(box.root() / ("dictate-" + std::to_string(++runs_) + ".out")),
        err_(box.root() / ("dictate-" + std::to_string(runs_) + ".err")) {
    const std::string program = (box.prefix() / "bin/vocette-dictate").string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : box.environment()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    stdin_ = pipe_fds[1];
  }
  ~DictateRun() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  DictateRun(const DictateRun&) = delete;
  DictateRun& operator=(const DictateRun&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { kill(pid_, number); }
  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }
  std::string describe() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

  void type(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  bool wait_for_err(const std::string& part, std::chrono::milliseconds limit = 60s) const {
    return test::wait_until([&] { return err().contains(part); }, limit, 20ms);
  }
  bool wait_for_out(const std::string& part, std::chrono::milliseconds limit = 60s) const {
    return test::wait_until([&] { return out().contains(part); }, limit, 20ms);
  }
  // The exit status, or nothing if it has not exited by itself (a signal gives -signal).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 60s) {
    if (status_) return status_;
    int status = 0;
    if (!test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit))
      return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
  }

 private:
  static inline int runs_ = 0;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

class DictateTest : public ::testing::Test {
 protected:
  std::unique_ptr<DaemonSandbox> sandbox(DaemonSandboxOptions options) {
    options.prefix = STAGED_PREFIX;
    if (!fs::exists(options.prefix / "bin/vocette-dictate")) {
      skip_reason_ = "the staged prefix has no vocette-dictate";
      return nullptr;
    }
    auto made = test::make_test_sandbox(options, skip_reason_);
    if (made && options.schema) {
      // No cues either: a player the daemon leaves to finish on its own would be adopted
      // here and blur what the tool itself leaves behind.
      auto quiet = made->set("audio-cues", "false");
      EXPECT_TRUE(quiet) << quiet.error();
    }
    return made;
  }

  static DaemonSandboxOptions dictation() {
    DaemonSandboxOptions options;
    options.pipewire = true;
    options.worker_script = kWorkerScript;
    return options;
  }

  void play(DaemonSandbox& box, const std::string& text) {
    const fs::path wav = box.root() / "speech.wav";
    auto made = test::make_padded_speech_wav(wav, text, 0.5, 1.5);
    ASSERT_TRUE(made) << made.error();
    auto played = box.pipewire()->play(wav);
    ASSERT_TRUE(played) << played.error();
  }

  // The diagnostic report of the service on the sandbox's bus, asked by a bystander.
  static nlohmann::json report(const DaemonSandbox& box) {
    auto client = box.connect(false);
    if (!client) return {};
    test::MethodReply reply = (*client)->call("GetDiagnostics");
    if (!reply.ok()) return {};
    const char* text = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &text);
    return nlohmann::json::parse(text);
  }

  // The table's rows: a header, one row per utterance, median and max, then what the
  // columns measure.
  static void expect_latency_table(const std::string& out, std::size_t utterances) {
    const auto lines = lines_of(out);
    auto title = std::find(lines.begin(), lines.end(), dictate::kLatencyTitle);
    ASSERT_NE(title, lines.end()) << out;
    ASSERT_GT(static_cast<std::size_t>(lines.end() - title), utterances + 4) << out;
    EXPECT_TRUE(title[utterances + 4].starts_with("speech end to text =")) << out;
    EXPECT_TRUE(title[1].contains("speech end to text")) << out;
    for (std::size_t i = 1; i <= utterances; ++i)
      EXPECT_TRUE(title[1 + i].starts_with(std::string(8, ' ') + std::to_string(i))) << out;
    EXPECT_TRUE(title[utterances + 2].contains("median")) << out;
    EXPECT_TRUE(title[utterances + 3].contains("max")) << out;
  }

  std::string skip_reason_;
};

#define SANDBOX_OR_SKIP(box, ...) VOCETTE_MADE_OR_SKIP(box, skip_reason_, sandbox(__VA_ARGS__))

// --bus: it owns the shell's name on the given bus, starts the service there, prints the
// transcript, confirms its ticket, finishes on Enter, prints the table and quits the
// service it started.
TEST_F(DictateTest, OnAGivenBusItDictatesConfirmsDeliveryAndReportsLatency) {
  SANDBOX_OR_SKIP(box, dictation());
  DictateRun run(*box, {"--bus", box->bus().address()});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_err(kListening)) << run.describe();
  // Said once the microphone is open, not before.
  const auto said = lines_of(run.err());
  EXPECT_EQ(std::count(said.begin(), said.end(), kListening), 1) << run.describe();
  EXPECT_EQ(std::count(said.begin(), said.end(), "preparing: Loading speech model\u2026"), 1)
      << run.describe();

  play(*box, "Good morning, this is a test.");
  ASSERT_TRUE(run.wait_for_out(std::string(kCleanText) + "\n")) << run.describe();

  // The confirmation is in the service's own figures before the dictation ends.
  nlohmann::json final;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto measurements = report(*box).value("measurements", nlohmann::json::array());
        for (const auto& m : measurements)
          if (m.value("kind", "") == "final" && m.contains("delivery_ms")) final = m;
        return !final.is_null();
      },
      30s))
      << report(*box).dump(2);
  EXPECT_GE(final["delivery_ms"].get<double>(), 0.0);

  run.type("\n");
  ASSERT_EQ(run.wait_for_exit(), 0) << run.describe();
  expect_latency_table(run.out(), 1);
  EXPECT_EQ(lines_of(run.out()).front(), kCleanText) << run.describe();
  // The utterance's row holds the service's own figures and the worker's audio length.
  const double endpoint = final.at("endpoint_ms");
  const double queue = final.at("queue_ms");
  const auto out = lines_of(run.out());
  const auto title = std::find(out.begin(), out.end(), dictate::kLatencyTitle);
  ASSERT_NE(title, out.end());
  const auto utterance = words_of(title[2]);
  EXPECT_EQ(utterance, (std::vector<std::string>{"1", one_decimal(endpoint + queue + 12.5),
                                                 one_decimal(endpoint), one_decimal(queue), "12.5",
                                                 one_decimal(final.at("delivery_ms")), "1750.0"}))
      << run.describe() << final.dump();
  const auto err = lines_of(run.err());
  EXPECT_EQ(err.back(), "idle: Ready") << run.describe();
  // It quit the service it had started, and the bus it was given stays up.
  EXPECT_TRUE(box->bus().up());
  EXPECT_TRUE(test::wait_until([&] { return !box->bus().has_owner(kBusName); }, 30s));
  EXPECT_FALSE(box->bus().has_owner(kShellName));
}

// By default it brings its own bus and service and takes both away again: nothing it
// started outlives it, and the end of standard input finishes like Enter.
TEST_F(DictateTest, OnItsOwnBusItDictatesAndLeavesNothingBehind) {
  SANDBOX_OR_SKIP(box, dictation());
  const auto children_before = test::child_pids();
  DictateRun run(*box, {});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_err(kListening)) << run.describe();
  // Its own bus, not the sandbox's.
  EXPECT_FALSE(box->bus().has_owner(kBusName));
  const auto first = lines_of(run.err()).front();
  ASSERT_TRUE(first.starts_with("Started a private session bus at unix:path=")) << first;
  const fs::path socket = first.substr(first.find('=') + 1, first.find(',') - first.find('=') - 1);
  EXPECT_TRUE(fs::exists(socket)) << socket;

  play(*box, "Good morning, this is a test.");
  ASSERT_TRUE(run.wait_for_out(std::string(kCleanText) + "\n")) << run.describe();
  run.close_stdin();
  ASSERT_EQ(run.wait_for_exit(), 0) << run.describe();
  expect_latency_table(run.out(), 1);

  // This process is the subreaper: anything the tool left running would be its child now.
  auto children = test::child_pids();
  std::erase_if(children, [&](pid_t pid) {
    return std::find(children_before.begin(), children_before.end(), pid) != children_before.end();
  });
  std::string left;
  for (pid_t pid : children) left += file_text("/proc/" + std::to_string(pid) + "/stat") + "\n";
  EXPECT_TRUE(children.empty()) << left;
  EXPECT_TRUE(box->orphaned_workers().empty());
  EXPECT_FALSE(fs::exists(socket.parent_path())) << socket.parent_path();
}

// Ctrl-C stops the dictation at once: nothing said so far is recognised, and the run
// still ends normally with its (empty) table and the service it started quit.
TEST_F(DictateTest, CtrlCStopsTheDictationAndEndsNormally) {
  SANDBOX_OR_SKIP(box, dictation());
  DictateRun run(*box, {"--bus", box->bus().address()});
  ASSERT_TRUE(run.wait_for_err(kListening)) << run.describe();
  run.signal(SIGINT);
  ASSERT_EQ(run.wait_for_exit(), 0) << run.describe();
  const auto err = lines_of(run.err());
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "Stopping the dictation; press Ctrl-C again to quit at once."),
            err.end())
      << run.describe();
  EXPECT_EQ(err.back(), "idle: Ready") << run.describe();
  EXPECT_EQ(run.out(), std::string(dictate::kNoLatency) + "\n");
  EXPECT_TRUE(test::wait_until([&] { return !box->bus().has_owner(kBusName); }, 30s));
}

// With live transcription on and standard output not a terminal, partial text comes as
// plain lines marked "… " before the final line; no terminal control codes.
TEST_F(DictateTest, PartialsAreMarkedPlainLinesWhenNotOnATerminal) {
  SANDBOX_OR_SKIP(box, dictation());
  ASSERT_TRUE(box->set("live-transcription-mode", "'on'"));
  DictateRun run(*box, {"--bus", box->bus().address()});
  ASSERT_TRUE(run.wait_for_err(kListening)) << run.describe();
  play(*box, "Good morning, this is a longer test of live transcription in a terminal.");
  ASSERT_TRUE(run.wait_for_out(std::string(kCleanText) + "\n")) << run.describe();
  run.type("\n");
  ASSERT_EQ(run.wait_for_exit(), 0) << run.describe();

  const auto out = lines_of(run.out());
  const auto final = std::find(out.begin(), out.end(), kCleanText);
  ASSERT_NE(final, out.end());
  ASSERT_NE(final, out.begin()) << "no partial line before the final one\n" << run.describe();
  for (auto line = out.begin(); line != final; ++line)
    EXPECT_TRUE(line->starts_with("\u2026 ") && line->contains("Hello")) << *line;
  EXPECT_FALSE(run.out().contains('\033')) << run.describe();
  EXPECT_FALSE(run.out().contains('\r')) << run.describe();
}

// What is missing is said in one sentence on standard error, before any bus is touched.
TEST_F(DictateTest, MissingPiecesAreNamedInASentence) {
  struct Case {
    const char* name;
    bool schema;
    const char* model;  // the "model" setting, or none
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no schema",
       false,
       nullptr,
       {"The Vocette settings schema (com.brenvik.vocette) is not installed.",
        "glib-compile-schemas"}},
      {"model file absent",
       true,
       "'small'",
       {"The speech model \"small\"", "ggml-small.bin is missing",
        "\"vocette-models install small\"", ".local/share/brenvik-whisper/models/ggml-small.bin"}},
      {"Parakeet model absent",
       true,
       "'parakeet'",
       {"The speech model \"parakeet\"", "parakeet-v3 is missing",
        "\"vocette-models install parakeet\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonSandboxOptions options;
    options.schema = c.schema;
    SANDBOX_OR_SKIP(box, options);
    if (c.model) {
      ASSERT_TRUE(box->set("model", c.model));
    }
    DictateRun run(*box, {"--bus", box->bus().address()});
    ASSERT_EQ(run.wait_for_exit(), 1) << run.describe();
    const auto err = lines_of(run.err());
    ASSERT_EQ(err.size(), 1u) << run.describe();
    for (const auto& part : c.said) EXPECT_TRUE(err[0].contains(part)) << err[0];
    EXPECT_EQ(run.out(), "");
    EXPECT_FALSE(box->bus().has_owner(kShellName));
  }
}

// Installed into a prefix that the system does not search, with no variable naming a
// schema directory: vocette-dictate and the daemon it starts both find the schema compiled
// in their own prefix, and the model hint names the gsettings command that reaches it
// (the sandbox's own settings go through that very command).
TEST_F(DictateTest, TheSchemaCompiledInItsOwnPrefixIsFoundWithoutAnyVariable) {
  DaemonSandboxOptions options = dictation();
  options.schema_in_prefix = true;
  SANDBOX_OR_SKIP(box, options);
  for (const auto& entry : box->environment())
    ASSERT_FALSE(entry.starts_with("GSETTINGS_SCHEMA_DIR=")) << entry;

  {
    DictateRun run(*box, {});
    ASSERT_TRUE(run.wait_for_err(kListening)) << run.describe();
    play(*box, "Good morning, this is a test.");
    ASSERT_TRUE(run.wait_for_out(std::string(kCleanText) + "\n")) << run.describe();
    run.close_stdin();
    ASSERT_EQ(run.wait_for_exit(), 0) << run.describe();
  }

  ASSERT_TRUE(box->set("model", "'small'"));
  DictateRun run(*box, {"--bus", box->bus().address()});
  ASSERT_EQ(run.wait_for_exit(), 1) << run.describe();
  const std::string command = "\"gsettings --schemadir " +
                              test::prefix_schema_dir(box->prefix()).string() +
                              " set com.brenvik.vocette model NAME\"";
  EXPECT_TRUE(run.err().contains(command)) << run.describe();
}

// Another shell already drives dictation on the given bus: it says so and starts nothing.
TEST_F(DictateTest, AShellAlreadyOnTheBusIsReportedAndLeftAlone) {
  SANDBOX_OR_SKIP(box, DaemonSandboxOptions{});
  auto shell = box->connect(true);
  ASSERT_TRUE(shell) << shell.error();
  DictateRun run(*box, {"--bus", box->bus().address()});
  ASSERT_EQ(run.wait_for_exit(), 1) << run.describe();
  const auto err = lines_of(run.err());
  ASSERT_EQ(err.size(), 1u) << run.describe();
  EXPECT_TRUE(err[0].starts_with("org.gnome.Shell is already owned on the bus at " +
                                 box->bus().address() + ": another shell drives dictation there"))
      << err[0];
  EXPECT_FALSE(box->bus().has_owner(kBusName));
}

// The table counts only this dictation's final recognitions, even when the service has
// dropped its oldest measurements meanwhile.
TEST(LatencyReport, CountsOnlyTheNewFinalRecognitions) {
  using nlohmann::json;
  const json old_final = {{"kind", "final"}, {"queue_ms", 1.0}, {"inference_ms", 5.0}};
  const json old_partial = {{"kind", "partial"}, {"inference_ms", 3.0}};
  const json new_final = {{"kind", "final"},       {"endpoint_ms", 300.0}, {"queue_ms", 2.0},
                          {"inference_ms", 100.0}, {"delivery_ms", 4.0},   {"audio_ms", 1500.0}};
  const json failed = {{"kind", "final"}, {"status", "error"}, {"audio_ms", 800.0}};
  json confirmed_late = old_final;
  confirmed_late["delivery_ms"] = 9.0;

  struct Row {
    const char* name;
    std::vector<json> before, after;
    std::size_t recognised;
    int failed;
  };
  const Row rows[] = {
      {"fresh service", {}, {new_final}, 1, 0},
      {"earlier dictation", {old_final, old_partial}, {old_final, old_partial, new_final}, 1, 0},
      {"a late confirmation is not new", {old_final}, {confirmed_late, new_final}, 1, 0},
      {"oldest dropped", {old_final, old_partial}, {old_partial, new_final, failed}, 1, 1},
      {"all dropped", {old_partial}, {new_final, new_final}, 2, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto finals =
        dictate::final_recognitions(dictate::measurements_since(row.before, row.after));
    EXPECT_EQ(finals.utterances.size(), row.recognised);
    EXPECT_EQ(finals.failed, row.failed);
    for (const auto& u : finals.utterances) {
      EXPECT_EQ(u.speech_end_to_text, 402.0);
      EXPECT_EQ(u.delivery, 4.0);
    }
  }
}

TEST(LatencyReport, SummaryRowsTakeTheMedianAndMaxOfWhatWasMeasured) {
  dictate::FinalRecognitions finals;
  constexpr std::nullopt_t none = std::nullopt;
  // speech end to text, endpoint, recognition, queue, delivery, audio
  finals.utterances = {{100.0, 19.0, 80.0, 1.0, none, 900.0},
                       {300.0, 47.0, 250.0, 3.0, 2.0, none},
                       {none, none, none, 2.0, 4.0, 1100.0}};
  const std::string table = dictate::latency_table(finals);
  const auto lines = lines_of(table);
  ASSERT_GT(lines.size(), 7u) << table;
  using Words = std::vector<std::string>;
  EXPECT_EQ(lines[0], dictate::kLatencyTitle);
  EXPECT_EQ(words_of(lines[4]), (Words{"3", "-", "-", "2.0", "-", "4.0", "1100.0"})) << table;
  EXPECT_EQ(words_of(lines[5]), (Words{"median", "200.0", "33.0", "2.0", "165.0", "3.0", "1000.0"}))
      << table;
  EXPECT_EQ(words_of(lines[6]), (Words{"max", "300.0", "47.0", "3.0", "250.0", "4.0", "1100.0"}))
      << table;
  // Every row lines up under the header, and what the columns measure follows.
  for (std::size_t i = 2; i <= 6; ++i) EXPECT_EQ(lines[i].size(), lines[1].size()) << table;
  EXPECT_TRUE(lines[7].starts_with("speech end to text = endpoint + queue + recognition")) << table;
}

// The states as the service sends them, and what vocette-dictate tells of them.
TEST(Narration, TellsEachStepOnceAndInOrder) {
  using States = std::vector<std::pair<std::string, std::string>>;
  using Lines = std::vector<std::string>;
  const std::string loading = "Loading speech model\u2026";
  const std::string calibrating = "calibrating: measuring this computer's speed (quick tuning), ";
  struct Case {
    const char* name;
    States states;
    Lines told;
  };
  const Case cases[] = {
      {"first run: calibration between two loading states",
       {{"preparing", loading},
        {"calibrating", "countdown:quick:10"},
        {"calibrating", "countdown:quick:9"},
        {"preparing", loading},
        {"listening", "Listening\u2026"},
        {"recognizing", "Recognizing\u2026"},
        {"recognizing", "Recognizing\u2026"},
        {"listening", "Listening\u2026"},
        {"finishing", "Finishing recognition\u2026"},
        {"idle", "Ready"}},
       {"preparing: " + loading, calibrating + "10 s left", calibrating + "9 s left",
        calibrating + "done", kListening, "recognizing: Recognizing\u2026",
        "listening: Listening\u2026", "finishing: Finishing recognition\u2026", "idle: Ready"}},
      {"stopped during the calibration: it did not finish",
       {{"preparing", loading}, {"calibrating", "countdown:full:60"}, {"idle", "Ready"}},
       {"preparing: " + loading,
        "calibrating: measuring this computer's speed (full tuning), 60 s left", "idle: Ready"}},
      {"a second dictation tells its own story",
       {{"preparing", loading},
        {"listening", "Listening\u2026"},
        {"idle", "Ready"},
        {"preparing", loading},
        {"listening", "Listening\u2026"}},
       {"preparing: " + loading, kListening, "idle: Ready", "preparing: " + loading, kListening}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dictate::Narration narration;
    Lines told;
    for (const auto& [state, detail] : c.states)
      for (auto& line : narration.on_state(state, detail)) told.push_back(std::move(line));
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace vocette
