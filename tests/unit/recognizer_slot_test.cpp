// SPDX-License-Identifier: GPL-3.0-or-later
// The recognizer slot: reuse, GPU-to-CPU fallback, warm-up, release and idle time,
// against real test-worker processes.
#include "worker_client/recognizer_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;

// Drives a RecognizerSlot through recognition, warm-up, release and reset while real worker
// processes act out a script. The script is written by a WorkerSandbox and passed as the
// configuration's model path, so rewriting it also counts as a changed model file. The sandbox
// logs events such as start, request and sigusr1, and the tests read that log to see how many
// workers ran and on which back end. Slots from the fixture's slot() use its hand-moved clock and
// a short GPU budget. Cancelling tests set the flag from a second thread, once the log shows how
// far the worker has got.
constexpr const char* kWorker = TEST_WORKER_PATH;

// One second of silence: the limit of 60 s lies at 1,920,000 bytes, which makes 32,000 bytes a
// second.
std::vector<std::uint8_t> utterance() {
  return std::vector<std::uint8_t>(32'000, 0);
}

class SlotTest : public ::testing::Test {
 protected:
  // Writing to a worker that has already exited must come back as an error; with the default
  // SIGPIPE action it would end the test process.
  void SetUp() override { ignore_sigpipe(); }
  // Slots are local to the test bodies and already destroyed here, so a worker or other resource
  // they left behind shows up against the snapshot.
  void TearDown() override { EXPECT_EQ(before_.leaks(), ""); }

  // GPU recognizers get a short budget, so a hanging GPU worker times out quickly;
  // CPU ones keep theirs, so a loaded machine cannot fail the CPU retry. Short, but not
  // so short that a sanitizer-built worker on a busy machine runs out of it while it
  // starts: the tests count the back ends of the workers that got to start.
  RecognizerSlot slot(std::string worker = kWorker) {
    // The factory runs whenever the slot needs a recognizer, long after this function has
    // returned, so it holds its own copy of the worker path. The clock reads now_ through this, so
    // the slot must not outlive the fixture.
    return RecognizerSlot(
        [worker](const RecognizerConfig& c) {
          auto r = build_recognizer(c, worker);
          // The build can fail, so the result is checked before the budget is set on it.
          if (r && c.backend == "gpu") r->set_budget(2s);
          return r;
        },
        kRecognizerIdleLimit, [this] { return now_; });
  }
  // Writes the script to the fixture's sandbox and uses its path as the model. Tests with several
  // rows make a sandbox of their own for each row, so that event counts start from zero.
  RecognizerConfig config(const std::string& control_text, const std::string& backend = "gpu") {
    return RecognizerConfig{sandbox_.control(control_text), "en", backend, 4, 5, false, false};
  }
  // Backends of the workers started so far, in order.
  std::vector<std::string> started_backends() const {
    std::vector<std::string> out;
    for (const auto& e : sandbox_.events()) {
      // A start event is the word "start", a space and a JSON array; cutting six characters leaves
      // the array, whose element 4 is the back end.
      if (e.rfind("start ", 0) == 0) out.push_back(nlohmann::json::parse(e.substr(6))[4]);
    }
    return out;
  }

  // Declared first, so the snapshot is taken before the sandbox and anything else a test creates.
  test::ResourceSnapshot before_;
  test::WorkerSandbox sandbox_;
  CancelFlag cancel_;
  // Stands still until a test moves it, which makes idle times exact instead of dependent on the
  // machine's speed.
  Instant now_ = Instant{} + 1000s;
};

TEST_F(SlotTest, GpuFailureFallsBackToCpuOnceAndStaysThere) {
  struct Row {
    const char* name;
    const char* gpu_behaviour;
  };
  const Row rows[] = {
      {"gpu times out", "when backend=gpu hang\n"},
      {"gpu answers badly", "when backend=gpu write {\"status\":\"error\"}\n"},
      {"gpu exits", "when backend=gpu exit 1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::WorkerSandbox box;
    auto s = slot();
    // The GPU worker misbehaves in the row's way and the CPU worker answers with the name of its
    // own back end, so the text shows who produced it.
    const RecognizerConfig cfg{
        box.control(std::string("text on {backend}\n[default]\n") + row.gpu_behaviour + "answer\n"),
        "en",
        "gpu",
        4,
        5,
        false,
        false};
    auto text = s.recognize_with_fallback(cfg, utterance(), cancel_);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "on cpu");
    // The call succeeded, yet the failure stays on record; that is what sends the next call
    // straight to the CPU.
    EXPECT_TRUE(s.gpu_failed());
    EXPECT_EQ(s.last_metrics()["fallback"], "gpu_failed");
    EXPECT_EQ(s.last_metrics()["backend"], "cpu");

    // The same configuration goes to the CPU worker directly, also after a release.
    ASSERT_EQ(s.recognize_with_fallback(cfg, utterance(), cancel_).value(), "on cpu");
    s.release();
    ASSERT_EQ(s.recognize_with_fallback(cfg, utterance(), cancel_).value(), "on cpu");
    EXPECT_EQ(s.last_metrics()["fallback"], "gpu_failed");

    std::vector<std::string> backends;
    for (const auto& e : box.events()) {
      if (e.rfind("start ", 0) == 0) backends.push_back(nlohmann::json::parse(e.substr(6))[4]);
    }
    // Three calls and three starts: the first call uses up a GPU and a CPU worker, the second
    // reuses the CPU worker, and the third needs a new one after the release.
    EXPECT_EQ(backends, (std::vector<std::string>{"gpu", "cpu", "cpu"}));

    // Another configuration tries the GPU again.
    auto other = cfg;
    // The failure is remembered for one configuration, and a different thread count is enough to
    // make another.
    other.threads = 2;
    EXPECT_TRUE(s.recognize_with_fallback(other, utterance(), cancel_).has_value());
    EXPECT_TRUE(s.gpu_failed());  // it failed again, for the new configuration
  }
}

TEST_F(SlotTest, NoRetryForUnavailableOrCpuOrSecondFailure) {
  {
    // With no worker program to start, the CPU would fare no better, so there is no retry and no
    // mark against the GPU.
    auto s = slot("/nonexistent/worker");
    auto r = s.recognize_with_fallback(config(""), utterance(), cancel_);
    EXPECT_EQ(r.error(), WorkerError::unavailable());
    EXPECT_FALSE(s.gpu_failed());
    EXPECT_FALSE(s.has_recognizer());
  }
  {
    auto s = slot();
    auto r = s.recognize_with_fallback(config("[default]\nwrite {\"status\":\"error\"}\n", "cpu"),
                                       utterance(), cancel_);
    EXPECT_EQ(r.error(), WorkerError::failed("Speech recognition failed"));
    EXPECT_FALSE(s.gpu_failed());
    // The block above started no process, so the shared log holds just this one start: a CPU
    // failure is not retried.
    EXPECT_EQ(started_backends(), std::vector<std::string>{"cpu"});
  }
  {
    test::WorkerSandbox box;
    auto s = slot();
    const RecognizerConfig cfg{
        box.control(
            "[default]\nwhen backend=gpu hang\nwhen backend=cpu write {\"status\":\"x\"}\n"),
        "en",
        "gpu",
        4,
        5,
        false,
        false};
    // The GPU worker runs into its 2 s budget, then the CPU worker sends an answer that is not
    // valid. The CPU's error is returned, and the two starts show that it ends there.
    auto r = s.recognize_with_fallback(cfg, utterance(), cancel_);
    EXPECT_EQ(r.error(), WorkerError::failed("Speech recognition failed"));
    EXPECT_TRUE(s.gpu_failed());
    EXPECT_FALSE(s.has_recognizer());
    EXPECT_EQ(box.count_events("start"), 2);
    // Figures from an earlier attempt must not remain after a call that failed.
    EXPECT_EQ(s.last_metrics(), nlohmann::json::object());
  }
}

TEST_F(SlotTest, CancelledCallKeepsALiveWorker) {
  auto s = slot();
  // The answer would take 20 s, so the call can only end early through the cancel.
  const auto cfg = config("delay-ms 20000\n", "cpu");
  CancelFlag cancel;
  // Cancel once the worker is working on the utterance, so it is asked to stop and
  // acknowledges.
  std::thread canceller([cancel, this] {
    sandbox_.wait_for_events("request", 1);
    cancel.set();
  });
  // The thread set its own copy of the flag, so this works only because copies of a CancelFlag
  // share one state.
  auto r = s.recognize_with_fallback(cfg, utterance(), cancel);
  canceller.join();
  EXPECT_EQ(r.error(), WorkerError::cancelled());
  // The worker acknowledged the stop and is kept, which spares the next utterance a new start and
  // model load.
  EXPECT_TRUE(s.has_recognizer());
  EXPECT_NE(s.worker_pid(), -1);
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 1);

  // A flag set beforehand stops both kinds of call.
  CancelFlag already;
  already.set();
  EXPECT_EQ(s.recognize_with_fallback(cfg, utterance(), already).error(), WorkerError::cancelled());
  EXPECT_EQ(s.warm_up(cfg, utterance(), already).error(), WorkerError::cancelled());
}

// A user's Stop is no GPU failure, however the worker takes its SIGUSR1.
TEST_F(SlotTest, CancelOfAGpuWorkerNeverDemotesTheGpu) {
  struct Row {
    const char* name;
    const char* on_sigusr1;
  };
  const Row rows[] = {
      {"dies of SIGUSR1", "sigusr1 die\n"},
      {"closes stdout on SIGUSR1", "sigusr1 close-stdout\n"},
      {"ignores SIGUSR1", "sigusr1 ignore\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::WorkerSandbox box;
    // The full budget: only the cancel may end this call.
    RecognizerSlot s(kWorker);
    const RecognizerConfig cfg{box.control(std::string(row.on_sigusr1) + "delay-ms 20000\n"),
                               "en",
                               "gpu",
                               4,
                               5,
                               false,
                               false};
    CancelFlag cancel;
    std::thread canceller([cancel, &box] {
      box.wait_for_events("request", 1);
      cancel.set();
    });
    auto r = s.recognize_with_fallback(cfg, utterance(), cancel);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WorkerError::cancelled()) << r.error().text();
    EXPECT_FALSE(s.gpu_failed());
    // None of these workers acknowledges the stop in a usable state, so each is dropped, unlike
    // the one that survives in the test above.
    EXPECT_FALSE(s.has_recognizer());
    EXPECT_EQ(box.count_events("start"), 1);  // no CPU retry
  }
}

// Only a failure of the worker's recognition says anything about the GPU.
// A figure the parser cannot hold used to make the whole answer invalid: the text was
// lost, the worker killed and the GPU given up for good.
TEST_F(SlotTest, AFigureBeyondRangeIsSkippedAndTheAnswerStands) {
  // A double ends near 1.8e308, so both exponents are out of range; the last figure is an integer
  // of 401 digits.
  for (const std::string& figure :
       std::vector<std::string>{"1e400", "-1e400", "1" + std::string(400, '0')}) {
    SCOPED_TRACE(figure);
    test::WorkerSandbox box;
    auto s = slot();
    // The line is spelled out in the script and written as it stands, because a JSON library could
    // not carry such a number through.
    const RecognizerConfig cfg{
        box.control("[default]\nwrite {\"metrics\":{\"backend\":\"gpu\",\"decode_ms\":" + figure +
                    ",\"engine\":\"resident\",\"threads\":4},\"status\":\"success\","
                    "\"text\":\"kept\"}\n"),
        "en",
        "gpu",
        4,
        5,
        false,
        false};
    auto text = s.recognize_with_fallback(cfg, utterance(), cancel_);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "kept");
    EXPECT_FALSE(s.gpu_failed());
    EXPECT_EQ(box.count_events("start"), 1);
    EXPECT_EQ(s.last_metrics()["backend"], "gpu");
    // Holds whether the figure was left out or kept as something other than a number; the back end
    // beside it must have survived.
    EXPECT_FALSE(s.last_metrics().value("decode_ms", nlohmann::json()).is_number());
  }
}

TEST_F(SlotTest, ErrorsThatAreNotTheWorkersStayOnTheGpu) {
  test::WorkerSandbox box;
  // The path exists but holds no model, so a mere check for existence would not catch it.
  const std::string not_a_model = (box.dir() / "empty-model-dir").string();
  std::filesystem::create_directory(not_a_model);
  struct Row {
    const char* name;
    std::string model;
    std::size_t audio_bytes;
    WorkerError error;
  };
  // 16,001 bytes end in half a sample. 1,920,002 is even and one sample beyond 60 s, so only the
  // length limit can refuse it.
  const Row rows[] = {
      {"odd audio length", box.control(""), 16'001, WorkerError::failed(kInvalidAudioLength)},
      {"audio over 60 s", box.control(""), 1'920'002, WorkerError::failed(kInvalidAudioLength)},
      {"model directory that is no model", not_a_model, 32'000,
       WorkerError::failed(kModelNotInstalled)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = slot();
    const RecognizerConfig cfg{row.model, "en", "gpu", 4, 5, false, false};
    auto r = s.recognize_with_fallback(cfg, std::vector<std::uint8_t>(row.audio_bytes, 0), cancel_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error) << r.error().text();
    EXPECT_FALSE(s.gpu_failed());
  }
  // All three are refused before a process is started, so they say nothing about the GPU.
  EXPECT_EQ(box.count_events("start"), 0);
}

TEST_F(SlotTest, CancelledStartDropsTheRecognizer) {
  test::WorkerSandbox box;
  auto s = slot();
  // The worker sleeps before it reports ready, so the cancel arrives during the start and not
  // during a request. A half-started worker is of no use later and is dropped.
  const RecognizerConfig cfg{
      box.control("[start]\nsleep 20000\nready\n"), "en", "gpu", 4, 5, false, false};
  CancelFlag cancel;
  std::thread canceller([cancel, &box] {
    box.wait_for_events("start", 1);
    cancel.set();
  });
  auto r = s.recognize_with_fallback(cfg, utterance(), cancel);
  canceller.join();
  EXPECT_EQ(r.error(), WorkerError::cancelled());
  EXPECT_FALSE(s.has_recognizer());
  EXPECT_FALSE(s.gpu_failed());
  EXPECT_EQ(box.count_events("start"), 1);
}

TEST_F(SlotTest, WarmUpStartsOnlyWhatIsMissing) {
  auto s = slot();
  const auto cfg = config("ready-metrics {\"load_ms\":40}\nmetrics {\"decode_ms\":5}\n", "cpu");
  now_ += 10s;
  auto first = s.warm_up(cfg, utterance(), cancel_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // True means that a worker had to be started; the metrics then join its load time with those of
  // the trial decode.
  EXPECT_TRUE(*first);
  EXPECT_EQ(s.last_metrics()["load_ms"], 40.0);
  EXPECT_EQ(s.last_metrics()["decode_ms"], 5.0);
  EXPECT_EQ(s.last_used(), now_);

  now_ += 10s;
  auto again = s.warm_up(cfg, utterance(), cancel_);
  ASSERT_TRUE(again.has_value());
  // False: the worker was already there. No second request is sent and the metrics are emptied,
  // but the call still counts as use.
  EXPECT_FALSE(*again);
  EXPECT_EQ(s.last_metrics(), nlohmann::json::object());
  EXPECT_EQ(s.last_used(), now_);
  EXPECT_EQ(sandbox_.count_events("start"), 1);
  EXPECT_EQ(sandbox_.count_events("request"), 1);

  // A changed configuration, a rewritten model file, or a dead worker need a new start.
  auto other = cfg;
  other.language = "de";
  EXPECT_TRUE(s.warm_up(other, utterance(), cancel_).value());
  EXPECT_EQ(sandbox_.count_events("start"), 2);

  // Rewrites the file that other names as its model. The added line changes its size, so the
  // running worker no longer matches.
  sandbox_.control("ready-metrics {\"load_ms\":40}\nmetrics {\"decode_ms\":5}\n# longer now\n");
  EXPECT_TRUE(s.warm_up(other, utterance(), cancel_).value());
  EXPECT_EQ(sandbox_.count_events("start"), 3);

  s.release();
  EXPECT_FALSE(s.has_recognizer());
  EXPECT_TRUE(s.warm_up(other, utterance(), cancel_).value());
  EXPECT_EQ(sandbox_.count_events("start"), 4);
}

TEST_F(SlotTest, ModelFileChangeRebuildsAndClearsGpuFailure) {
  auto s = slot();
  const std::string body = "text on {backend}\n[default]\nwhen backend=gpu hang\nanswer\n";
  auto cfg = config(body);
  ASSERT_EQ(s.recognize_with_fallback(cfg, utterance(), cancel_).value(), "on cpu");
  ASSERT_TRUE(s.gpu_failed());

  // Same size, new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  // Leaves the access time alone and sets the modification time to 1,000,000 s after the epoch, so
  // the time is the only sign of a change.
  ASSERT_EQ(::utimensat(AT_FDCWD, cfg.model_path.c_str(), times, 0), 0);
  ASSERT_EQ(s.recognize_with_fallback(cfg, utterance(), cancel_).value(), "on cpu");
  // The second "gpu" shows that the changed file cleared the remembered failure; the script still
  // hangs there, so the CPU follows again.
  EXPECT_EQ(started_backends(), (std::vector<std::string>{"gpu", "cpu", "gpu", "cpu"}));

  // A CPU worker is still running, but both calls look at the model file first and report it
  // missing.
  std::filesystem::remove(cfg.model_path);
  EXPECT_EQ(s.recognize_with_fallback(cfg, utterance(), cancel_).error(),
            WorkerError::failed("The selected speech model is not installed"));
  EXPECT_EQ(s.warm_up(cfg, utterance(), cancel_).error(),
            WorkerError::failed("The selected speech model is not installed"));
}

TEST_F(SlotTest, ResetForgetsEverything) {
  auto s = slot();
  auto cfg = config("text on {backend}\n[default]\nwhen backend=gpu hang\nanswer\n");
  ASSERT_TRUE(s.recognize_with_fallback(cfg, utterance(), cancel_).has_value());
  ASSERT_TRUE(s.gpu_failed());
  // Kept now, since the slot no longer knows the worker after the reset; the process must be gone
  // when reset() returns.
  const pid_t pid = s.worker_pid();
  s.reset();
  EXPECT_FALSE(s.gpu_failed());
  EXPECT_FALSE(s.has_recognizer());
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_EQ(s.last_metrics(), nlohmann::json::object());
  // With the configuration forgotten, the GPU gets another chance.
  ASSERT_TRUE(s.recognize_with_fallback(cfg, utterance(), cancel_).has_value());
  EXPECT_EQ(started_backends(), (std::vector<std::string>{"gpu", "cpu", "gpu", "cpu"}));
}

TEST_F(SlotTest, IdleLimit) {
  auto s = slot();
  EXPECT_EQ(s.idle_limit(), 180s);
  const Instant created = now_;
  EXPECT_EQ(s.last_used(), created);
  EXPECT_FALSE(s.idle_expired(created + 179s));
  // The limit itself counts as expired: 179 s is not enough, 180 s is.
  EXPECT_TRUE(s.idle_expired(created + 180s));
  // A time before the last use gives a negative idle span and must not expire the slot.
  EXPECT_FALSE(s.idle_expired(created - 5s));

  // Every call counts as use, failed ones too.
  now_ = created + 100s;
  auto cfg = config("[default]\nwrite {\"status\":\"error\"}\n", "cpu");
  EXPECT_FALSE(s.recognize_with_fallback(cfg, utterance(), cancel_).has_value());
  EXPECT_EQ(s.last_used(), created + 100s);
  // Only 100 s after the failed call. Had that call not counted, 200 s since creation would be
  // past the limit.
  EXPECT_FALSE(s.idle_expired(created + 200s));
}

}  // namespace
}  // namespace vocette
