// SPDX-License-Identifier: GPL-3.0-or-later
// The Parakeet worker as a real child process, driven through the daemon's own transport
// and resident recognizer, with Parakeet TDT files generated here: their real greedy
// decode emits a scripted transcript, whatever the audio says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ggml_model_fixture.h"
#include "process_probe.h"
#include "worker_client/recognizer.h"
#include "captured_run.h"
#include "scratch_dir.h"
#include "tone.h"
#include "worker_client/transport.h"
#include "wait_until.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorker = PARAKEET_WORKER_PATH;
constexpr const char* kModelFile = "ggml-parakeet-tdt-0.6b-v3.bin";
constexpr const char* kParagraph =
    "Parakeet writes its own punctuation, and capitals too: this paragraph has forty words "
    "in it, counted once by hand and once again by a small script, so that a word dropped "
    "or doubled anywhere along the way shows at once in the comparison.";

test::GgmlModelRecipe parakeet_model(const std::string& transcript,
                                     const std::string& damage = "") {
  test::GgmlModelRecipe recipe;
  recipe.kind = "parakeet";
  recipe.transcript = transcript;
  recipe.damage = damage;
  return recipe;
}

using test::tone;

class ParakeetWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir("vocette-parakeet");
    const std::map<std::string, std::string> scripts = {
        {"accented", "Grüße aus Köln, señor Žižek: ça va très bien."},
        {"cjk", "漢語語音識別 日本語の文"},
        {"emoji", "Well done 🎉 see you 👋"},
        {"paragraph", kParagraph},
    };
    for (const auto& [name, script] : scripts) {
      auto made = test::make_ggml_model(parakeet_model(script), dir_->path() / (name + ".bin"));
      if (!made) {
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
    if (!error_.empty()) GTEST_FAIL() << "cannot generate the test models: " << error_;
  }

  static std::string model(const std::string& name) {
    return (dir_->path() / (name + ".bin")).string();
  }

  static ResidentRecognizer recognizer(const std::string& path, std::uint32_t threads = 2,
                                       const std::string& backend = "cpu") {
    auto r = build_recognizer({path, "auto", backend, threads, 5, false, false}, kWorker);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // The worker on its own, with a PATH on which ggml would find gdb if it looked.
  static test::CapturedRun run(const std::string& path) {
    return test::run_captured({kWorker, path, "en", "2", "cpu", "5"},
                              {"PATH=/usr/local/bin:/usr/bin:/bin"});
  }

  static inline test::ScratchDir* dir_ = nullptr;
  static inline std::string error_;
};

TEST_F(ParakeetWorkerTest, ScriptedTranscriptExactlyForAnyTextLengthAndThreadCount) {
  struct Case {
    const char* model;
    const char* expected;
    std::uint32_t threads;
    double seconds;
  };
  const Case cases[] = {
      {"accented", "Grüße aus Köln, señor Žižek: ça va très bien.", 1, 2.0},
      {"cjk", "漢語語音識別 日本語の文", 8, 0.5},
      {"emoji", "Well done 🎉 see you 👋", 8, 5.0},
      {"paragraph", kParagraph, 1, 12.0},
      {"paragraph", kParagraph, 8, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " threads " + std::to_string(c.threads));
    auto r = recognizer(model(c.model), c.threads);
    const auto audio = tone(c.seconds);
    auto text = r.recognize(audio, CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, c.expected);
    const auto& m = r.last_metrics();
    EXPECT_EQ(m.value("phase", ""), "cold") << m.dump();
    EXPECT_EQ(m.value("engine", ""), "resident");
    EXPECT_EQ(m.value("backend", ""), "cpu");
    EXPECT_EQ(m.value("threads", 0u), c.threads);
    EXPECT_DOUBLE_EQ(m.value("audio_ms", 0.0), c.seconds * 1000);
    for (const char* key : {"load_ms", "mel_ms", "encode_ms", "decode_ms",
                            "inference_ms", "peak_rss_mib"}) {
      EXPECT_TRUE(m.contains(key) && m[key].is_number()) << key << " in " << m.dump();
    }
    const pid_t pid = r.worker_pid();
    text = r.recognize(tone(1.0), CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, c.expected);
    EXPECT_EQ(r.last_metrics().value("phase", ""), "warm");
    EXPECT_EQ(r.worker_pid(), pid);
  }
}

TEST_F(ParakeetWorkerTest, SilenceGivesNoTextAndGpuOnACpuBuildRunsOnTheCpu) {
  auto r = recognizer(model("emoji"), 2, "gpu");
  auto text = r.recognize(std::vector<std::uint8_t>(32'000, 0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "");
  EXPECT_EQ(r.last_metrics().value("backend", ""), "cpu");
}

// The daemon hands over the model directory; the worker runs the ggml file inside.
TEST_F(ParakeetWorkerTest, ModelDirectoryRunsItsGgmlFileAndOnlyOnnxFilesSayWhatToInstall) {
  const fs::path dir = dir_->path() / "parakeet-v3";
  fs::create_directories(dir);
  for (const char* file :
       {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
    std::ofstream(dir / file) << "x";
  auto worker = spawn_worker(kWorker, {dir.string(), "de", "2", "cpu", "5"}, 10s);
  ASSERT_TRUE(worker.has_value());
  auto line = exchange(*worker, {}, CancelFlag());
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_EQ(line->value("status", ""), "error") << line->dump();
  EXPECT_NE(line->value("error", "").find("vocette-models install parakeet"), std::string::npos)
      << line->dump();
  EXPECT_TRUE(test::wait_until([&] { return !is_running(*worker); }, 5s));

  // With the ggml file it runs, warmed up before its ready line; even 5 ms of audio
  // (shorter than the daemon ever sends) gives the whole script.
  fs::copy_file(model("emoji"), dir / kModelFile);
  worker = spawn_worker(kWorker, {dir.string(), "de", "2", "cpu", "5"}, 10s);
  ASSERT_TRUE(worker.has_value());
  line = exchange(*worker, {}, CancelFlag());
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_EQ(line->value("status", ""), "ready") << line->dump();
  EXPECT_TRUE((*line)["metrics"]["warm_up_ms"].is_number()) << line->dump();
  auto frame = tone(0.005);
  const auto n = static_cast<std::uint32_t>(frame.size());
  frame.insert(frame.begin(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 24)});
  line = exchange(*worker, frame, CancelFlag());
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_EQ(line->value("text", ""), "Well done 🎉 see you 👋") << line->dump();
}

TEST_F(ParakeetWorkerTest, CancelMidDecodeIsAcknowledgedAndTheNextRequestIsAnswered) {
  auto r = recognizer(model("paragraph"), 1);
  ASSERT_TRUE(r.recognize(tone(1.0), CancelFlag()).has_value());
  const pid_t pid = r.worker_pid();

  // The longest request the daemon sends (60 s), on one thread. The cancel comes once the
  // worker is busy with it: one sent while the request is still being written ends the
  // worker, as the transport cannot leave half a request behind.
  CancelFlag cancel;
  const long idle = test::cpu_ticks(pid);
  std::jthread canceller([cancel, pid, idle] {
    test::wait_until([&] { return test::cpu_ticks(pid) >= idle + 2; }, 30s, 1ms);
    cancel.set();
  });
  auto text = r.recognize(tone(60.0), cancel);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, WorkerError::Kind::Cancelled);
  EXPECT_TRUE(r.worker_running());
  EXPECT_EQ(r.worker_pid(), pid);

  text = r.recognize(tone(2.0), CancelFlag());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, kParagraph);
  EXPECT_EQ(r.worker_pid(), pid);
}

// Every file the engine would mishandle (load and say nothing, say garbage, abort,
// crash, allocate without end) or refuse itself ends as an error line and exit status 1.
TEST_F(ParakeetWorkerTest, DamagedFilesAreAnErrorAnswerAndExitStatusOne) {
  struct Case {
    const char* damage;
    const char* said;  // part of the error sentence
  };
  const Case cases[] = {
      {"bad-magic", "is not a ggml model file"},
      {"empty", "is empty"},
      {"cut-header", "cut short inside its header"},  // the engine: loads, says nothing
      {"cut-vocab", "cut short inside its vocabulary"},  // the engine: garbage
      {"no-tensors", "ends before its tensors"},          // the engine: garbage
      {"vocab-short", "vocabulary of"},                   // the engine: silently wrong
      {"vocab-long", "vocabulary of"},                    // the engine: aborts
      {"bad-ftype", "header no Parakeet model has"},      // the engine: aborts
      {"zero-durations", "header no Parakeet model has"},  // the engine: segfaults
      {"huge-vocab", "vocabulary of"},              // the engine: allocates without end
      {"five-dims", "malformed tensor header"},     // the engine: overflows a stack array
      {"truncated", "cut short in tensor"},
      {"missing-tensor", "lacks tensor"},
      {"extra-tensor", "unknown tensor"},
      {"transposed", "Parakeet could not load"},  // refused by the engine itself
  };
  const std::string path = (dir_->path() / "bad.bin").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    auto made = test::make_ggml_model(parakeet_model("hello world", c.damage), path);
    ASSERT_TRUE(made) << made.error();
    const auto ran = run(path);
    EXPECT_TRUE(ran.exited && ran.exit_status == 1) << ran.exit_status << " " << ran.term_signal;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << ran.out;
    auto worker = spawn_worker(kWorker, {path, "en", "2", "cpu", "5"}, 10s);
    ASSERT_TRUE(worker.has_value());
    auto line = exchange(*worker, {}, CancelFlag());
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(line->value("status", ""), "error") << line->dump();
    EXPECT_NE(line->value("error", "").find(c.said), std::string::npos) << line->dump();
    EXPECT_NE(line->value("error", "").find(path), std::string::npos) << line->dump();
    EXPECT_TRUE(test::wait_until([&] { return !is_running(*worker); }, 5s));
  }
  // A Whisper file is not a Parakeet one.
  test::GgmlModelRecipe whisper;
  whisper.transcript = "hello world";
  ASSERT_TRUE(test::make_ggml_model(whisper, path));
  auto r = recognizer(path);
  auto text = r.recognize(tone(1.0), CancelFlag());
  ASSERT_FALSE(text.has_value());
}

// A file consistent in itself that the engine's graph cannot take: ggml asserts. The
// worker dies without a word on its protocol channel (no backtrace there), and the
// daemon's recognizer sees a dead worker rather than a garbled answer.
TEST_F(ParakeetWorkerTest, AnEngineAbortIsADeadWorkerWithNothingOnStdout) {
  const std::string path = (dir_->path() / "abort.bin").string();
  ASSERT_TRUE(test::make_ggml_model(parakeet_model("hello world", "subsampling-4"), path));
  const auto ran = run(path);
  EXPECT_EQ(ran.term_signal, SIGABRT);
  EXPECT_NE(ran.err.find("GGML_ASSERT"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "");

  auto r = recognizer(path);
  auto text = r.recognize(tone(1.0), CancelFlag());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), WorkerError::failed(kWorkerExited)) << text.error().text();
  EXPECT_FALSE(r.worker_running());
}

}  // namespace
}  // namespace vocette
