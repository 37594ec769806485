// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's whisper.cpp engines as a real child process, driven through the daemon's own
// transport, resident recognizer and speech detector, with model files generated here:
// their real decode emits a scripted transcript, whatever the audio says.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ggml_model_fixture.h"
#include "process_probe.h"
#include "scratch_dir.h"
#include "tone.h"
#include "text/text_stage.h"
#include "wait_until.h"
#include "worker_client/recognizer.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generates a set of model files once into a scratch directory, then has each test start its own
// worker on a model and check the text, metrics and process id that come back. Recognition tests
// go through build_recognizer and recognize, and detection through start_speech_detector. The
// bad-model test uses spawn_worker and exchange directly, so it can read the worker's raw error
// line. The tests share only dir_ and error_, which must be set up before any of them asks for a
// model path.
const std::string kWorker = REFERENCE_WORKER_PATH;
constexpr const char* kScript = "the quick brown fox jumps over the lazy dog";

test::GgmlModelRecipe whisper_model(const std::string& transcript, bool multilingual = false,
                                    const std::string& damage = "") {
  test::GgmlModelRecipe recipe;
  recipe.transcript = transcript;
  recipe.vocab = multilingual ? "multilingual" : "english";
  recipe.damage = damage;
  return recipe;
}

// The probability given here is what the detector must report for every frame, so the tests can
// compare against a known number.
test::GgmlModelRecipe silero_model(double speech_probability, const std::string& damage = "") {
  test::GgmlModelRecipe recipe;
  recipe.kind = "silero";
  recipe.speech_probability = speech_probability;
  recipe.damage = damage;
  return recipe;
}

using test::tone;

class WhisperWorkerTest : public ::testing::Test {
 protected:
  // Every model the tests use, made once for the whole program.
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir("vocette-whisper");
    // The key becomes the file name: "quiet" is written to quiet.bin, the path that model("quiet")
    // returns.
    const std::map<std::string, test::GgmlModelRecipe> recipes = {
        {"english", whisper_model(kScript)},
        {"multilingual", whisper_model(kScript, true)},
        {"traditional", whisper_model("漢語語音識別", true)},
        {"simplified", whisper_model("汉语语音识别", true)},
        {"speech", silero_model(0.9)},
        {"quiet", silero_model(0.05)},
    };
    for (const auto& [name, recipe] : recipes) {
      auto made = test::make_ggml_model(recipe, dir_->path() / (name + ".bin"));
      if (!made) {
        // Kept for SetUp to report. The remaining models are not made, since no test runs after a
        // failure here.
        error_ = made.error();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test starts a worker on
    // a model that was not made.
    if (!error_.empty()) GTEST_FAIL() << "cannot generate the test models: " << error_;
  }

  static std::string model(const std::string& name) {
    return (dir_->path() / (name + ".bin")).string();
  }

  static ResidentRecognizer recognizer(const std::string& name, const std::string& language,
                                       std::uint32_t threads = 2, std::uint32_t candidates = 5,
                                       bool no_fallback = false) {
    // The initializer is positional, so the order must follow the fields of RecognizerConfig. The
    // back end is fixed to "cpu"; a test that wants another calls build_recognizer itself.
    auto r = build_recognizer(
        {model(name), language, "cpu", threads, candidates, no_fallback, false}, kWorker);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline std::string error_;
};

TEST_F(WhisperWorkerTest, ScriptedTranscriptExactlyWithEitherVocabularyAndAnyThreadCount) {
  struct Case {
    const char* model;
    const char* language;
    std::uint32_t threads;
    std::uint32_t candidates;
    bool no_fallback;
  };
  // Both vocabularies run with one and with four threads, with and without no_fallback, and
  // "en-GB" checks a regional tag on the English model.
  const Case cases[] = {
      {"english", "en", 1, 5, false},
      {"english", "en-GB", 4, 1, true},
      {"multilingual", "auto", 4, 5, false},
      {"multilingual", "de", 1, 2, true},
  };
  const auto speech = tone(3.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.language + " threads " + std::to_string(c.threads));
    // A new recognizer for each row, so its first request has to load the model and report "cold".
    auto r = recognizer(c.model, c.language, c.threads, c.candidates, c.no_fallback);
    auto text = r.recognize(speech, CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, kScript);
    const auto& m = r.last_metrics();
    EXPECT_EQ(m.value("phase", ""), "cold") << m.dump();
    EXPECT_EQ(m.value("engine", ""), "resident");
    EXPECT_EQ(m.value("backend", ""), "cpu");
    // The default of 0 matches no row, so a missing key fails as well as a wrong count.
    EXPECT_EQ(m.value("threads", 0u), c.threads);
    EXPECT_DOUBLE_EQ(m.value("audio_ms", 0.0), 3000.0);
    // Timings and memory differ from run to run, so only their presence and type are checked.
    // contains() comes first so that m[key] is read only for a key that exists.
    for (const char* key : {"load_ms", "mel_ms", "encode_ms", "decode_ms", "batch_decode_ms",
                            "sample_ms", "prompt_decode_ms", "inference_ms", "peak_rss_mib"}) {
      EXPECT_TRUE(m.contains(key) && m[key].is_number()) << key << " in " << m.dump();
    }
    // The same process answers again, warm.
    const pid_t pid = r.worker_pid();
    text = r.recognize(speech, CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, kScript);
    EXPECT_EQ(r.last_metrics().value("phase", ""), "warm");
    EXPECT_EQ(r.worker_pid(), pid);
  }
}

TEST_F(WhisperWorkerTest, SilenceGivesNoTextAndGpuOnACpuBuildRunsOnTheCpu) {
  auto r = build_recognizer({model("english"), "en", "gpu", 2, 5, false, false}, kWorker);
  ASSERT_TRUE(r.has_value());
  // All-zero samples are the exception to the scripted transcript: the request succeeds with empty
  // text instead of failing.
  auto text = r->recognize(std::vector<std::uint8_t>(32'000, 0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "");
  // The metric names the back end that ran, not the one asked for: "gpu" goes in and "cpu" comes
  // back.
  EXPECT_EQ(r->last_metrics().value("backend", ""), "cpu");
}

TEST_F(WhisperWorkerTest, ChineseTranscriptComesOutInTheConfiguredScript) {
  struct Case {
    const char* model;
    const char* language;
    const char* expected;
  };
  // Each model emits the script opposite to its language setting, so text passed through
  // unconverted fails the row.
  const Case cases[] = {
      {"traditional", "zh-CN", "汉语语音识别"},
      {"simplified", "zh-TW", "漢語語音識別"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto r = recognizer(c.model, c.language);
    auto text = r.recognize(tone(2.0), CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    // Converted by the text stage, as the recognition thread does.
    EXPECT_EQ(TextStage().prepare(*text, c.language, {}, true).text, c.expected);
  }
}

TEST_F(WhisperWorkerTest, CancelMidDecodeIsAcknowledgedAndTheNextRequestIsAnswered) {
  auto r = recognizer("english", "en", 1);
  // This first request gets the model loaded, so the CPU time measured below comes from the long
  // request and not from loading.
  ASSERT_TRUE(r.recognize(tone(1.0), CancelFlag()).has_value());
  const pid_t pid = r.worker_pid();

  // 60 s of audio: two windows to encode and decode on one thread. The cancel comes once
  // the worker is busy with it: a cancel while the request is still being written ends the
  // worker, as the transport cannot leave half a request behind.
  CancelFlag cancel;
  // Must be read before the long request starts. With 12 ticks here, the cancel goes out once the
  // worker reaches 17.
  const long idle = test::cpu_ticks(pid);
  // The captured copy of the flag has to share its state with the one given to recognize, or set()
  // would not reach the request. If the ticks never come, the cancel is still sent after 30 s.
  std::jthread canceller([cancel, pid, idle] {
    test::wait_until([&] { return test::cpu_ticks(pid) >= idle + 5; }, 30s, 1ms);
    cancel.set();
  });
  auto text = r.recognize(tone(60.0), cancel);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, WorkerError::Kind::Cancelled);
  // Acknowledged: the transport keeps a worker only when "cancelled" came within 500 ms.
  EXPECT_TRUE(r.worker_running());
  EXPECT_EQ(r.worker_pid(), pid);

  // The full script from the same process shows that nothing of the cancelled request leaks into
  // the next answer.
  text = r.recognize(tone(2.0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, kScript);
  EXPECT_EQ(r.worker_pid(), pid);
}

TEST_F(WhisperWorkerTest, BadModelFilesAreAnErrorAnswerAndTheWorkerExits) {
  struct Case {
    const char* name;
    test::GgmlModelRecipe recipe;
    bool vad = false;
  };
  // Two rows use intact files of the wrong kind: a detection model for recognition and the
  // reverse. The others are damaged.
  const Case cases[] = {
      {"cut in the header", whisper_model(kScript, false, "cut-header")},
      {"cut after the vocabulary", whisper_model(kScript, false, "cut-after-vocab")},
      {"no \" \" token", whisper_model(kScript, true, "no-space")},
      {"wrong magic", whisper_model(kScript, false, "bad-magic")},
      {"empty", whisper_model(kScript, false, "empty")},
      {"cut in the tensors", whisper_model(kScript, false, "truncated")},
      {"detection file for recognition", silero_model(0.5)},
      {"recognition file for detection", whisper_model(kScript), true},
      {"cut detection file", silero_model(0.5, "truncated"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row overwrites the same file, and the error text must contain this path.
    const std::string path = (dir_->path() / "bad.bin").string();
    auto made = test::make_ggml_model(c.recipe, path);
    ASSERT_TRUE(made) << made.error();
    // Recognition takes the model path, language, threads, back end and candidates in that order;
    // detection takes only the flag and the path.
    const auto args = c.vad ? std::vector<std::string>{"--vad", path}
                            : std::vector<std::string>{path, "en", "2", "cpu", "5"};
    auto worker = spawn_worker(kWorker, args, 10s);
    ASSERT_TRUE(worker.has_value());
    // No audio is sent, because the worker reports a bad model without a request. The exchange
    // itself must succeed: the failure arrives as a status in the line, not as a transport error.
    auto line = exchange(*worker, {}, CancelFlag());
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(line->value("status", ""), "error") << line->dump();
    EXPECT_NE(line->value("error", "").find(path), std::string::npos) << line->dump();
    // The worker may still be running when its line arrives, so its exit is polled for.
    EXPECT_TRUE(test::wait_until([&] { return !is_running(*worker); }, 5s));
  }
}

TEST_F(WhisperWorkerTest, SileroDetectorAnswersEveryFrameThroughTheDaemonsDetector) {
  // Both models hear the same tone, so only the model can account for the different probabilities.
  for (const auto& [name, expected] : {std::pair{"speech", 0.9}, std::pair{"quiet", 0.05}}) {
    SCOPED_TRACE(name);
    auto started = start_speech_detector(kWorker, model(name), CancelFlag());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(started->metrics.value("engine", ""), "vad");
    const auto audio = tone(1.0);
    // Whole frames only: audio of two and a half frames would give two calls, and the span never
    // reaches past the end.
    for (std::size_t off = 0; off + kSpeechFrameBytes <= audio.size(); off += kSpeechFrameBytes) {
      auto p = speech_probability(started->detector,
                                  std::span(audio.data() + off, kSpeechFrameBytes), CancelFlag());
      ASSERT_TRUE(p.has_value()) << p.error().text();
      EXPECT_NEAR(*p, expected, 1e-3);
    }
    EXPECT_FALSE(started->detector.dead());
  }
}

}  // namespace
}  // namespace vocette
