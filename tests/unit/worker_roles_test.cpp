// SPDX-License-Identifier: GPL-3.0-or-later
// Worker launch, the speech detector and the resident recognizer, against real
// test-worker processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "paths.h"
#include "process_probe.h"
#include "speech_fixture.h"
#include "text/text_stage.h"
#include "worker_client/recognizer.h"
#include "worker_client/speech_detector.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;

// One executable stands in for both the recognizer and the detector. The model path it is given
// names a control text, so a test scripts the worker by choosing what it passes as the model.
constexpr const char* kWorker = TEST_WORKER_PATH;

// Zero bytes are zero samples in S16LE. The count may be odd, which the length checks below rely
// on.
std::vector<std::uint8_t> silence(std::size_t bytes) {
  return std::vector<std::uint8_t>(bytes, 0);
}

// A 1,024-byte frame of a square wave with the given amplitude.
std::vector<std::uint8_t> frame_with_amplitude(int amplitude) {
  std::vector<std::uint8_t> f(kSpeechFrameBytes);
  for (std::size_t i = 0; i < f.size() / 2; ++i) {
    // Eight samples low, then eight high: samples 0 to 7 get -amplitude, 8 to 15 get +amplitude,
    // and so on. Peak and RMS are therefore both the amplitude, and an amplitude of 0 gives plain
    // silence. The value has to fit 16 bits.
    const auto s = static_cast<std::int16_t>((i / 8) % 2 ? amplitude : -amplitude);
    // Low byte first, as S16LE wants: 100 becomes 64 00 and -100 becomes 9c ff in hex.
    f[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    f[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }
  return f;
}

// Shared ground for the tests that run real workers. A test writes a control text into the
// sandbox, passes its path as the model, and reads back from the sandbox's event log what the
// worker saw. Recognizers and detectors live in the test body, so they are destroyed before
// TearDown looks for leaks.
class ResidentTest : public ::testing::Test {
 protected:
  // Several tests have workers that exit or get killed. Writing to a pipe whose reader is gone
  // raises SIGPIPE, which by default would end the whole test process instead of giving an error
  // to compare.
  void SetUp() override { ignore_sigpipe(); }
  void TearDown() override { EXPECT_EQ(before_.leaks(), ""); }

  // Two threads and five candidates lie inside the accepted ranges; the metrics test expects to
  // see this thread count again.
  RecognizerConfig config(const std::string& model, const std::string& backend = "cpu") const {
    return RecognizerConfig{model, "en", backend, 2, 5, false, false};
  }
  // Builds only: the process starts with the first recognize that needs it, so a bad control text
  // shows up there and not here.
  ResidentRecognizer recognizer(const std::string& control_text,
                                const std::string& language = "en") {
    auto cfg = config(sandbox_.control(control_text));
    cfg.language = language;
    auto r = build_recognizer(cfg, kWorker);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Command lines of the workers started so far, oldest first. The rest of a "start " event after
  // its six characters is a JSON array: executable, then arguments, so for a recognizer index 1 is
  // the model and index 2 the language.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : sandbox_.events()) {
      if (e.rfind("start ", 0) == 0) out.push_back(nlohmann::json::parse(e.substr(6)));
    }
    return out;
  }

  // Declared first so that it is constructed first: the snapshot must predate the sandbox and
  // every worker for leaks() to have a true baseline.
  test::ResourceSnapshot before_;
  test::WorkerSandbox sandbox_;
  // Stays unset in these tests; those about cancellation set a flag of their own.
  CancelFlag cancel_;
};

// ---- launch ----

TEST_F(ResidentTest, BuildRejectsInvalidConfigurations) {
  // An empty file will do, since building neither starts a worker nor requires an installed model.
  const std::string model = sandbox_.write("m", "");
  struct Row {
    std::string backend;
    std::uint32_t threads;
    std::uint32_t candidates;
    bool valid;
  };
  // Both edges of each range: threads 1 and 256 pass while 0 and 257 fail, candidates 1 and 5 pass
  // while 0 and 6 fail. The backend must match exactly, so a capitalised name or a trailing space
  // is refused.
  const Row rows[] = {
      {"cpu", 1, 1, true},  {"gpu", 256, 5, true}, {"cpu", 0, 5, false}, {"cpu", 257, 5, false},
      {"cpu", 4, 0, false}, {"cpu", 4, 6, false},  {"CPU", 4, 5, false}, {"auto", 4, 5, false},
      {"", 4, 5, false},    {"cpu ", 4, 5, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.backend + " " + std::to_string(row.threads) + " " +
                 std::to_string(row.candidates));
    auto r = build_recognizer({model, "en", row.backend, row.threads, row.candidates, false, false},
                              kWorker);
    EXPECT_EQ(r.has_value(), row.valid);
    if (!row.valid) {
      EXPECT_EQ(r.error(), WorkerError::failed("Invalid recognition configuration"));
    }
  }
  // The two valid rows leave no child process either, because the start is put off until there is
  // audio to recognize.
  EXPECT_EQ(test::child_pids().size(), 0u);
}

TEST_F(ResidentTest, CommandLines) {
  struct Row {
    std::string language;
    bool no_fallback;
    bool no_flash;
    std::vector<std::string> expected_tail;  // after the model path
  };
  // Only certain spellings collapse to "zh": "zh-TW" and "zh-Hans" do, while "zh-tw" and
  // "zh-Hant-TW" pass through unchanged, so a prefix or case-insensitive match would fail here.
  // The positional order is language, threads, backend, candidates, and the fallback flag precedes
  // the flash attention one.
  const Row rows[] = {
      {"zh-TW", false, false, {"zh", "3", "gpu", "4"}},
      {"zh-Hans", false, false, {"zh", "3", "gpu", "4"}},
      {"zh", false, false, {"zh", "3", "gpu", "4"}},
      {"zh-tw", false, false, {"zh-tw", "3", "gpu", "4"}},
      {"zh-Hant-TW", false, false, {"zh-Hant-TW", "3", "gpu", "4"}},
      {"auto", true, false, {"auto", "3", "gpu", "4", "--no-fallback"}},
      {"de", false, true, {"de", "3", "gpu", "4", "--no-flash-attn"}},
      {"de", true, true, {"de", "3", "gpu", "4", "--no-fallback", "--no-flash-attn"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    RecognizerConfig cfg{"/m", row.language, "gpu", 3, 4, row.no_fallback, row.no_flash};
    std::vector<std::string> expected = {"/m"};
    expected.insert(expected.end(), row.expected_tail.begin(), row.expected_tail.end());
    EXPECT_EQ(recognizer_arguments(cfg), expected);
  }

  // The real start uses exactly that command line.
  RecognizerConfig cfg{sandbox_.control(""), "zh-TW", "cpu", 3, 4, true, true};
  // Goes through a live process because the rows above only compare strings; the worker itself
  // reports the arguments it received.
  auto r = build_recognizer(cfg, kWorker);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->recognize(silence(16'000), cancel_).has_value());
  // The logged command line includes the executable, which recognizer_arguments leaves out.
  auto expected = nlohmann::json::array({kWorker});
  for (const auto& a : recognizer_arguments(cfg)) expected.push_back(a);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0], expected);
}

TEST_F(ResidentTest, ParakeetWorkerServesModelDirectoriesOfTheDefaultWorker) {
  const std::string dir = sandbox_.dir().string();
  const std::string file = sandbox_.write("ggml-base.bin", "");
  struct Row {
    std::string model;
    std::string worker;
    std::string expected;
  };
  const std::string whisper = paths::kWhisperWorker;
  // The same path with its last slash doubled, as "/a/w" would become "/a//w". It must still be
  // recognised as the default worker.
  const std::string doubled =
      whisper.substr(0, whisper.rfind('/')) + "//" + whisper.substr(whisper.rfind('/') + 1);
  // The swap needs both an existing directory as model and the default worker. A custom worker is
  // kept even for a directory, and a missing path does not count as one.
  const Row rows[] = {
      {dir, whisper, paths::kParakeetWorker},
      {dir, doubled, paths::kParakeetWorker},
      {dir, kWorker, kWorker},
      {file, whisper, whisper},
      {dir + "/missing", whisper, whisper},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model + " " + row.worker);
    auto r = build_recognizer(config(row.model), row.worker);
    // Reading the chosen executable starts nothing, so the installed workers need not exist on the
    // test machine.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->executable(), row.expected);
  }
}

TEST_F(ResidentTest, ConfigurationsCompareModelPathsByComponent) {
  const RecognizerConfig base{"/a/b/model.bin", "en", "cpu", 4, 5, false, false};
  auto same = base;
  same.model_path = "/a//b/model.bin";
  EXPECT_EQ(base, same);
  // Comparing std::filesystem::path values would already ignore the doubled slash, but it treats
  // "." as an element of its own. This case holds only if the comparison drops it.
  same.model_path = "/a/./b/model.bin";
  EXPECT_EQ(base, same);

  // Seven copies, one per field of the configuration, each differing from the base in that field
  // alone. A field left out of the comparison makes its copy equal and fails the loop. A new field
  // needs a copy here too.
  auto changes = std::vector<RecognizerConfig>(7, base);
  changes[0].model_path = "/a/b/other.bin";
  changes[1].language = "de";
  changes[2].backend = "gpu";
  changes[3].threads = 3;
  changes[4].candidate_count = 4;
  changes[5].no_fallback = true;
  changes[6].no_flash_attention = true;
  for (const auto& c : changes) EXPECT_FALSE(c == base);
}

TEST_F(ResidentTest, ModelCheckBeforeStart) {
  // A 10-byte regular file is a model as far as the start is concerned.
  const std::string ten = sandbox_.write("ten.bin", "# 10 bytes");
  // Guards the premise: editing the text above would otherwise change the size unnoticed.
  ASSERT_EQ(std::filesystem::file_size(ten), 10u);
  auto ok = build_recognizer(config(ten), kWorker);
  ASSERT_TRUE(ok.has_value());
  auto text = ok->recognize(silence(16'000), cancel_);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // What the test worker answers when its control text sets no other text.
  EXPECT_EQ(*text, "hello world");
  EXPECT_TRUE(ok->worker_running());

  // A missing file, or a directory without the Parakeet files, starts nothing.
  for (const std::string& model :
       {sandbox_.dir().string() + "/missing.bin", sandbox_.dir().string()}) {
    // Building succeeds even for these models; the refusal comes from recognize.
    auto r = build_recognizer(config(model), kWorker);
    ASSERT_TRUE(r.has_value());
    auto result = r->recognize(silence(16'000), cancel_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WorkerError::failed("The selected speech model is not installed"));
    EXPECT_EQ(r->worker_pid(), -1);
  }
  // The one child is the resident worker of the first recognizer, still alive in this scope. The
  // two refused models added none.
  EXPECT_EQ(test::child_pids().size(), 1u);
}

TEST_F(ResidentTest, ParakeetDirectoryWithItsFilesStarts) {
  for (const char* f :
       {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"}) {
    // One byte per file is enough to pass the check made before the start.
    sandbox_.write(std::string("parakeet-v3/") + f, "x");
  }
  // With a directory as model, the control text sits in this file inside it. The placeholder is
  // filled from the command line, so the answer "parakeet en" also shows that the language
  // arrived.
  sandbox_.write("parakeet-v3/worker.conf", "text parakeet {language}\n");
  auto r = build_recognizer(config((sandbox_.dir() / "parakeet-v3").string()), kWorker);
  ASSERT_TRUE(r.has_value());
  auto text = r->recognize(silence(32'000), cancel_);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "parakeet en");
}

TEST_F(ResidentTest, StartFailures) {
  struct Row {
    const char* name;
    std::string control;
    WorkerError error;
  };
  // Three kinds of outcome: a ready line that parses but does not say ready, or a refusal with an
  // empty reason, gives "unavailable"; an exit or a line that is not JSON gives its own message; a
  // refusal with a reason passes that reason on. In the control character row the JSON escapes
  // decode to ESC and a newline, and both are dropped, while the printable "[31m" after the ESC
  // stays.
  const Row rows[] = {
      {"ready line without status ready", "[start]\nwrite {\"status\":\"loading\"}\n",
       WorkerError::unavailable()},
      {"exits at start", "[start]\nexit 1\n", WorkerError::failed("Recognition worker exited")},
      {"bad ready line", "[start]\nwrite nope\n",
       WorkerError::failed("Invalid recognition worker response")},
      // A worker that refuses its configuration is heard, not reported as a failed start.
      {"refuses the language", "[start]\nwrite {\"status\":\"error\",\"error\":\"English only.\"}\n",
       WorkerError::failed("English only.")},
      {"refusal with control characters",
       "[start]\nwrite {\"status\":\"error\",\"error\":\"No\\u001b[31m German.\\n\"}\n",
       WorkerError::failed("No[31m German.")},
      {"refusal without a reason", "[start]\nwrite {\"status\":\"error\",\"error\":\"\"}\n",
       WorkerError::unavailable()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = recognizer(row.control);
    auto result = r.recognize(silence(16'000), cancel_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
    // A failed start must not leave a half-started worker behind for the next call to use.
    EXPECT_FALSE(r.worker_running());
  }
  // An executable that does not exist is likewise noticed at the first recognize, not when
  // building.
  auto missing = build_recognizer(config(sandbox_.control("")), "/nonexistent/worker");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->recognize(silence(16'000), cancel_).error(), WorkerError::unavailable());
}

// ---- recognition ----

TEST_F(ResidentTest, UtteranceLengths) {
  struct Row {
    std::size_t bytes;
    bool reaches_worker;
    std::optional<WorkerError> error;
  };
  // At 32,000 bytes a second, the limits are half a second and 60 seconds. Anything shorter gives
  // an empty text and no error, even with an odd count such as 15,999, so that check comes before
  // the one for whole samples. 16,001 fails for being odd, and 1,920,002 is even but too long.
  const Row rows[] = {
      {0, false, std::nullopt},
      {15'999, false, std::nullopt},
      {16'000, true, std::nullopt},
      {16'001, false, WorkerError::failed("Invalid speech audio length")},
      {1'920'000, true, std::nullopt},
      {1'920'001, false, WorkerError::failed("Invalid speech audio length")},
      {1'920'002, false, WorkerError::failed("Invalid speech audio length")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    // A fresh sandbox per row, so that the start count below begins at zero.
    test::WorkerSandbox box;
    auto r = build_recognizer(config(box.control("text got {bytes}\n")), kWorker);
    ASSERT_TRUE(r.has_value());
    auto text = r->recognize(silence(row.bytes), cancel_);
    if (row.error) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), *row.error);
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().text();
      // The worker echoes the byte count it received, which shows that the whole utterance got
      // through, even at 1,920,000 bytes.
      EXPECT_EQ(*text, row.reaches_worker ? "got " + std::to_string(row.bytes) : "");
    }
    EXPECT_EQ(box.count_events("start"), row.reaches_worker ? 1 : 0);
  }
}

TEST_F(ResidentTest, WorkerStaysResidentAndIsReplacedAfterItDies) {
  auto r = recognizer("");
  ASSERT_TRUE(r.recognize(silence(16'000), cancel_).has_value());
  // Kept to tell a reused worker from a new one: the same pid after the second call, a different
  // one after the kill.
  const pid_t first = r.worker_pid();
  ASSERT_TRUE(r.recognize(silence(16'000), cancel_).has_value());
  EXPECT_EQ(r.worker_pid(), first);
  EXPECT_EQ(sandbox_.count_events("start"), 1);

  ::kill(first, SIGKILL);
  // The signal takes effect asynchronously. Wait until either probe notices the death, for at most
  // 4000 times 5 ms, or 20 seconds.
  for (int i = 0; i < 4000 && test::process_exists(first) && r.worker_running(); ++i)
    std::this_thread::sleep_for(5ms);
  // The caller sees no error from the death: this call starts a replacement and answers from it.
  auto again = r.recognize(silence(16'000), cancel_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_NE(r.worker_pid(), first);
  EXPECT_EQ(sandbox_.count_events("start"), 2);
}

TEST_F(ResidentTest, AnswersAndMetrics) {
  // Each [request] section answers one request, in order. The unknown keys "bogus" and "x" are
  // there to be filtered out of the metrics.
  auto r = recognizer(
      "ready-metrics {\"load_ms\":12.5,\"bogus\":1}\n"
      "[request]\n"
      "write {\"status\":\"success\",\"text\":\"  [BLANK_AUDIO] hello \\t there (music) "
      "\",\"metrics\":{\"decode_ms\":3,\"load_ms\":2,\"x\":1}}\n"
      "[request]\n"
      "write {\"status\":\"cancelled\",\"metrics\":{\"decode_ms\":1}}\n"
      "[request]\n"
      "write {\"status\":\"success\"}\n"
      "[request]\n"
      "write {\"status\":\"error\",\"text\":\"x\"}\n");
  auto first = r.recognize(silence(16'000), cancel_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The text as the worker sent it; the text stage cleans it.
  EXPECT_EQ(*first, "  [BLANK_AUDIO] hello \t there (music) ");
  // The stage drops the bracketed and parenthesised marks and collapses the tab and spaces between
  // the words.
  EXPECT_EQ(TextStage().prepare(*first, "en", {}, true).text, "hello there");
  // Backend and threads come from the configuration, not from the worker's ready line.
  EXPECT_EQ(r.startup_metrics(),
            nlohmann::json::parse(R"({"backend":"cpu","load_ms":12.5,"threads":2})"));
  EXPECT_EQ(
      r.last_metrics(),
      nlohmann::json::parse(R"({"backend":"cpu","decode_ms":3.0,"load_ms":2.0,"threads":2})"));

  // "cancelled" keeps the worker.
  const pid_t pid = r.worker_pid();
  EXPECT_EQ(r.recognize(silence(16'000), cancel_).error(), WorkerError::cancelled());
  // A cancelled answer replaces the earlier metrics and carries just the worker's own value,
  // without backend and threads.
  EXPECT_EQ(r.last_metrics(), nlohmann::json::parse(R"({"decode_ms":1.0})"));
  EXPECT_EQ(r.worker_pid(), pid);
  EXPECT_TRUE(r.worker_running());

  // Success without text, or another status, ends the worker.
  EXPECT_EQ(r.recognize(silence(16'000), cancel_).error(),
            WorkerError::failed("Speech recognition failed"));
  EXPECT_EQ(r.worker_pid(), -1);
  // The process is already gone when recognize returns, not merely forgotten by the recognizer.
  EXPECT_FALSE(test::process_exists(pid));
  // The restarted worker begins its script afresh: its first answer is the first text.
  ASSERT_TRUE(r.recognize(silence(16'000), cancel_).has_value());
}

TEST_F(ResidentTest, BudgetAndCancellation) {
  {
    auto r = recognizer("delay-ms 20000\n");
    // Applies to calls that pass no budget; the calls further down hand in their own as third
    // argument. The worker would need 20 seconds, so only the budget can end this call early.
    r.set_budget(300ms);
    auto result = r.recognize(silence(16'000), cancel_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WorkerError::timed_out());
    EXPECT_FALSE(r.worker_running());
    // A worker slow to start counts against the budget too.
    auto slow = recognizer("[start]\nsleep 20000\nready\n");
    EXPECT_EQ(slow.recognize(silence(16'000), cancel_, 300ms).error(), WorkerError::timed_out());
    EXPECT_FALSE(slow.worker_running());
    // No budget for a worker's start.
    auto none = r.recognize(silence(16'000), cancel_, WorkerDuration::zero());
    EXPECT_EQ(none.error(), WorkerError::timed_out());
    EXPECT_EQ(r.worker_pid(), -1);
  }
  {
    // A budget that is gone before the request is sent ends the resident worker
    // without sending anything.
    test::WorkerSandbox box;
    auto r = build_recognizer(config(box.control("")), kWorker);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->recognize(silence(16'000), cancel_).has_value());
    // Saved beforehand, because the recognizer reports -1 once the worker has ended.
    const pid_t pid = r->worker_pid();
    EXPECT_EQ(r->recognize(silence(16'000), cancel_, WorkerDuration::zero()).error(),
              WorkerError::timed_out());
    EXPECT_EQ(r->worker_pid(), -1);
    EXPECT_FALSE(test::process_exists(pid));
    // Only the first call's request was logged, which proves that the second was not sent.
    EXPECT_EQ(box.count_events("request"), 1);
  }
  {
    auto r = recognizer("");
    CancelFlag cancelled;
    // Set before the call, so recognize returns without starting a worker.
    cancelled.set();
    EXPECT_EQ(r.recognize(silence(16'000), cancelled).error(), WorkerError::cancelled());
    EXPECT_EQ(r.worker_pid(), -1);
    // Short audio wins over cancellation: nothing to cancel.
    EXPECT_EQ(r.recognize(silence(100), cancelled).value(), "");
  }
}

// Every Chinese variant is asked for as "zh"; the text comes back in the worker's
// script, for the text stage to convert.
TEST_F(ResidentTest, ChineseIsAskedForAsZhAndComesBackAsRecognised) {
  auto r = recognizer("text 简体中文\n", "zh-TW");
  auto text = r.recognize(silence(16'000), cancel_);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "简体中文");
  ASSERT_EQ(starts().size(), 1u);
  // Index 2 is the language, after the executable and the model.
  EXPECT_EQ(starts()[0][2], "zh");
  // Releasing ends the worker and also empties the metrics of the last recognition.
  r.release();
  EXPECT_EQ(r.worker_pid(), -1);
  EXPECT_EQ(r.last_metrics(), nlohmann::json::object());
}

// ---- speech detection ----

class SpeechDetectorTest : public ResidentTest {
 protected:
  // Unlike a recognizer, a detector has its process running as soon as this returns. The ready
  // metrics that come with it are dropped here; tests that need them call start_speech_detector
  // directly.
  SpeechDetector start(const std::string& control_text) {
    auto s = start_speech_detector(kWorker, sandbox_.control(control_text), cancel_);
    EXPECT_TRUE(s.has_value());
    return std::move(s->detector);
  }
};

TEST_F(SpeechDetectorTest, StartsWithVadArgumentsAndReportsReadyMetrics) {
  const std::string model = sandbox_.control("ready-metrics {\"load_ms\":7,\"engine\":\"x\"}\n");
  auto s = start_speech_detector(kWorker, model, cancel_);
  ASSERT_TRUE(s.has_value());
  // Nothing is added from a configuration, unlike the recognizer's startup metrics, and the
  // "engine" entry is left out.
  EXPECT_EQ(s->metrics, nlohmann::json::parse(R"({"load_ms":7.0})"));
  EXPECT_FALSE(s->detector.dead());
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0], nlohmann::json::array({kWorker, "--vad", model}));
}

TEST_F(SpeechDetectorTest, StartFailures) {
  const std::string good = sandbox_.control("");
  {
    auto s = start_speech_detector(kWorker, sandbox_.dir().string() + "/missing", cancel_);
    EXPECT_EQ(s.error(), WorkerError::unavailable());
    // A directory is no detector model, although the recognizer accepts one that holds the
    // Parakeet files.
    s = start_speech_detector(kWorker, sandbox_.dir().string(), cancel_);
    EXPECT_EQ(s.error(), WorkerError::unavailable());
    // Both paths were refused before any process was launched.
    EXPECT_EQ(sandbox_.count_events("start"), 0);
  }
  CancelFlag cancelled;
  cancelled.set();
  EXPECT_EQ(start_speech_detector(kWorker, good, cancelled).error(), WorkerError::cancelled());
  EXPECT_EQ(start_speech_detector("/nonexistent", good, cancel_).error(),
            WorkerError::unavailable());
  for (const char* ready :
       {R"({"status":"ready"})", R"({"status":"ready","mode":"asr"})", R"({"mode":"vad"})"}) {
    SCOPED_TRACE(ready);
    const auto model = sandbox_.control(std::string("[start]\nwrite ") + ready + "\n");
    // The ready line must carry both status "ready" and mode "vad". The three lines lack the mode,
    // give another mode and lack the status.
    EXPECT_EQ(start_speech_detector(kWorker, model, cancel_).error(), WorkerError::unavailable());
  }
  // Works only while the detector's own start limit is below these 3 seconds; raising that limit
  // means raising the sleep.
  const auto slow = sandbox_.control("[start]\nsleep 3000\nready\n");
  EXPECT_EQ(start_speech_detector(kWorker, slow, cancel_).error(), WorkerError::timed_out());
}

TEST_F(SpeechDetectorTest, ProbabilityValues) {
  struct Row {
    std::string raw;
    std::optional<double> accepted;
  };
  // Both ends of 0 to 1 are accepted, and -0.0 passes because it compares equal to zero. Refused
  // are values just outside, a number in quotes, null, and 1e400, which does not fit a double. An
  // empty brace pair means no accepted value.
  const Row rows[] = {
      {"1.0", 1.0},    {"0", 0.0},      {"0.5", 0.5}, {"-0.0", 0.0}, {"1", 1.0}, {"1.01", {}},
      {"-0.0001", {}}, {"\"0.5\"", {}}, {"null", {}}, {"1e400", {}}, {"2", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    auto d = start("probability " + row.raw + "\n");
    auto p = speech_probability(d, frame_with_amplitude(0), cancel_);
    if (row.accepted) {
      ASSERT_TRUE(p.has_value()) << p.error().text();
      EXPECT_EQ(*p, *row.accepted);
      EXPECT_FALSE(d.dead());
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), WorkerError::failed("Invalid speech detection response"));
      EXPECT_TRUE(d.dead());
      EXPECT_EQ(d.worker_pid(), -1);
      // The second call must fail with a different message: a detector that gave a bad answer is
      // not restarted, unlike a recognizer's worker.
      EXPECT_EQ(speech_probability(d, frame_with_amplitude(0), cancel_).error(),
                WorkerError::failed("Speech detection is not running"));
    }
  }
}

TEST_F(SpeechDetectorTest, BadAnswersKillTheDetectorForGood) {
  const std::string not_running = "Speech detection is not running";
  struct Row {
    const char* name;
    std::string control;
    WorkerError error;
  };
  // Even an exit with code 0 is an error while an answer is due. The last row relies on the limit
  // for one answer being shorter than 3 seconds.
  const Row rows[] = {
      {"status not success", "[request]\nwrite {\"probability\":0.5,\"status\":\"ok\"}\n",
       WorkerError::failed("Invalid speech detection response")},
      {"no probability", "[request]\nwrite {\"status\":\"success\"}\n",
       WorkerError::failed("Invalid speech detection response")},
      {"worker exits", "[request]\nexit 0\n", WorkerError::failed("Recognition worker exited")},
      {"too slow", "[request]\nsleep 3000\nanswer\n", WorkerError::timed_out()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = start(row.control);
    EXPECT_EQ(speech_probability(d, frame_with_amplitude(0), cancel_).error(), row.error);
    EXPECT_TRUE(d.dead());
    EXPECT_EQ(speech_probability(d, frame_with_amplitude(0), cancel_).error(),
              WorkerError::failed(not_running));
  }
}

TEST_F(SpeechDetectorTest, FrameSizeIsCheckedFirst) {
  const std::string wrong = "Speech detection expects exactly 32 ms of S16LE audio";
  // This worker exits at its first request, so a detector still alive after the two wrong sizes
  // shows that neither frame was sent.
  auto d = start("[request]\nexit 0\n");
  EXPECT_EQ(speech_probability(d, silence(1023), cancel_).error(), WorkerError::failed(wrong));
  EXPECT_EQ(speech_probability(d, silence(1025), cancel_).error(), WorkerError::failed(wrong));
  EXPECT_FALSE(d.dead());
  // The right size does reach the worker, which then exits and leaves the detector dead.
  EXPECT_FALSE(speech_probability(d, silence(1024), cancel_).has_value());
  ASSERT_TRUE(d.dead());
  // The size error wins even over "not running", so the check comes before the look at the
  // detector's state.
  EXPECT_EQ(speech_probability(d, silence(1023), cancel_).error(), WorkerError::failed(wrong));
}

TEST_F(SpeechDetectorTest, EnergyModeSeparatesSpeechFromSilence) {
  auto d = start("threshold 1000\n");
  // Quiet and loud alternate, so a loud frame must not colour the verdict on the quiet one after
  // it. The amplitudes 100 and 8000 lie well to either side of the threshold.
  for (int i = 0; i < 3; ++i) {
    auto quiet = speech_probability(d, frame_with_amplitude(100), cancel_);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_LT(*quiet, 0.5);
    auto loud = speech_probability(d, frame_with_amplitude(8000), cancel_);
    ASSERT_TRUE(loud.has_value());
    EXPECT_GE(*loud, 0.5);
  }
  // Three rounds of two frames, each logged with its full 1,024 bytes.
  EXPECT_EQ(sandbox_.count_events("request 1024"), 6);
}

// The PCM samples of a WAV file's "data" chunk.
std::vector<std::uint8_t> wav_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Skips the RIFF header: the "RIFF" tag, a 4-byte size and the "WAVE" tag. Chunks follow, each
  // with a 4-byte name and a 4-byte little-endian size.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = bytes[pos + 4] | (bytes[pos + 5] << 8) | (bytes[pos + 6] << 16) |
                               (static_cast<std::uint32_t>(bytes[pos + 7]) << 24);
    if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // A writer that streams its output may leave a size larger than the file, so the end is
      // capped at the bytes really there.
      const std::size_t end = std::min(bytes.size(), pos + 8 + size);
      return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Chunks are padded to an even length that their size does not count: a 5-byte chunk advances
    // by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  // No "data" chunk, or an unreadable file. The caller's length assertion catches the empty
  // result.
  return {};
}

TEST_F(SpeechDetectorTest, EnergyModeFindsRealSpeech) {
  const auto wav = sandbox_.dir() / "speech.wav";
  // Speech synthesis depends on what the machine has installed, so its absence skips the test and
  // does not fail it.
  if (auto made = test::make_speech_wav(wav, "Testing one two three.", "en"); !made) {
    GTEST_SKIP() << "cannot synthesise speech: " << made.error();
  }
  auto audio = silence(16'000);  // half a second of silence first
  const auto speech = wav_samples(wav);
  ASSERT_GT(speech.size(), 16'000u);
  audio.insert(audio.end(), speech.begin(), speech.end());

  auto d = start("");
  int speech_frames = 0;
  int quiet_frames = 0;
  // Whole frames only; a shorter rest at the end is left out, since the detector refuses any other
  // size.
  for (std::size_t off = 0; off + kSpeechFrameBytes <= audio.size(); off += kSpeechFrameBytes) {
    auto p = speech_probability(d, std::span(audio).subspan(off, kSpeechFrameBytes), cancel_);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    (*p >= 0.5 ? speech_frames : quiet_frames) += 1;
    // Only frames wholly inside the leading silence are checked. 16,000 / 1,024 is 15.6, so that
    // is 15 frames; the one starting at byte 15,360 already runs into the speech.
    if (off + kSpeechFrameBytes <= 16'000) {
      EXPECT_LT(*p, 0.5) << "silence at byte " << off;
    }
  }
  EXPECT_GT(speech_frames, 10);
  // The 15 silent frames at the start are enough to meet this.
  EXPECT_GT(quiet_frames, 10);
}

}  // namespace
}  // namespace vocette
