// SPDX-License-Identifier: GPL-3.0-or-later
// The reference worker as a real child process, driven through the daemon's own transport,
// resident recognizer and speech detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#ifdef HAVE_DEMO_CORPUS
#include "corpus.h"
#endif
#include "noise_fixture.h"
#include "process_probe.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "speech_extent.h"
#include "speech_fixture.h"
#include "wait_until.h"
#include "worker_client/recognizer.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The worker and model paths are macros that the build has to define, so these tests run the
// worker of that build and not one found through PATH.
const std::string kWorker = REFERENCE_WORKER_PATH;
const fs::path kModels = REFERENCE_MODEL_DIR;
const std::string kBase = (kModels / "ggml-base.bin").string();
// Our WebRTC settings; the installed detection model is Silero (kSileroModel).
const std::string kSpeechModel = (kModels / "webrtc-speech-detection.bin").string();
const std::string kSileroModel = (kModels / "ggml-silero-v6.2.0.bin").string();
// One file of the acoustic model is enough for SetUp() to tell whether the language package is
// there.
const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us/mdef";
const fs::path kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// A file that cannot be opened gives an empty vector and no error, so callers check for the file
// first or treat an empty result as failure.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The worker takes its arguments by position, with threads before backend; the settings in
// recognizer() list the same two the other way round. Tests that spawn the worker directly use
// this list to match what recognizer() asks for.
std::vector<std::string> recognition_args(const std::string& model, const std::string& language) {
  return {model, language, "2", "cpu", "5"};
}

// The first line of a freshly spawned worker, or the transport's error.
std::expected<nlohmann::json, WorkerError> first_line(WorkerProcess& worker) {
  // Nothing is sent, so the line that comes back is the one the worker writes by itself at start.
  // This is not the same as a framed request with no payload, which the worker has to answer with
  // an error.
  return exchange(worker, {}, CancelFlag());
}

// Skips each test unless both pocketsphinx packages are installed, and holds the recording that
// most tests send. GoogleTest makes a new fixture object for each test, so a test may change its
// copy without touching the others.
class ReferenceWorkerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp() and GoogleTest then leaves out the test body, so no body has
  // to cope with an empty go_forward_.
  void SetUp() override {
    if (!fs::exists(kAcousticModel)) {
      GTEST_SKIP() << "pocketsphinx-en-us is not installed (no " << kAcousticModel << ")";
    }
    if (!fs::exists(kGoForward)) {
      GTEST_SKIP() << "pocketsphinx-testdata is not installed (no " << kGoForward << ")";
    }
    go_forward_ = read_bytes(kGoForward);
  }

  // Building has to succeed even with settings that the worker will refuse: the language test
  // relies on the refusal coming from the first recognize(), with the worker's own sentence.
  ResidentRecognizer recognizer(const std::string& model, const std::string& language = "en") {
    auto r = build_recognizer({model, language, "cpu", 2, 5, false, false}, kWorker);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  std::vector<std::uint8_t> go_forward_;
};

// Starts a fresh worker per case and checks what it says before any request. The recognition cases
// also show that a "gpu" request is reported as "cpu" here, that the thread count comes back as
// given, from 1 up to 256, and that "auto" and "en-GB" are accepted as languages.
TEST_F(ReferenceWorkerTest, ReadyLinesOfBothRoles) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json metrics;  // members the ready line must carry as they stand
  };
  const Case cases[] = {
      {{"--vad", kSpeechModel}, {{"engine", "vad"}}},
      {{kBase, "en", "3", "gpu", "5", "--no-fallback", "--no-flash-attn"},
       {{"engine", "resident"}, {"backend", "cpu"}, {"threads", 3}}},
      {{kBase, "auto", "1", "cpu", "1"}, {{"backend", "cpu"}, {"threads", 1}}},
      {{kBase, "en-GB", "256", "cpu", "5"}, {{"threads", 256}}},
  };
  for (const auto& c : cases) {
    // The second argument tells the cases apart: the settings path for the detector, the language
    // for the recognizers.
    SCOPED_TRACE(c.args[1]);
    auto worker = spawn_worker(kWorker, c.args, 10s);
    ASSERT_TRUE(worker.has_value());
    auto ready = first_line(*worker);
    ASSERT_TRUE(ready.has_value()) << ready.error().text();
    EXPECT_EQ(ready->value("status", ""), "ready") << ready->dump();
    const auto& metrics = (*ready)["metrics"];
    // Just the members listed in the case are compared, so the ready line may carry more without
    // failing.
    for (const auto& [key, value] : c.metrics.items()) EXPECT_EQ(metrics[key], value) << key;
    EXPECT_TRUE(metrics["load_ms"].is_number());
    if (c.args[0] == "--vad") {
      EXPECT_EQ(ready->value("mode", ""), "vad");
    }
  }
}

// What each model word makes of the recording, as measured.
TEST_F(ReferenceWorkerTest, RecognisesGoForwardWithEveryModelWord) {
  for (const char* word : {"tiny", "base", "small"}) {
    SCOPED_TRACE(word);
    // The word picks the file, "tiny" giving ggml-tiny.bin, and each one gets its own recognizer,
    // so its first request has to report "cold".
    auto r = recognizer((kModels / (std::string("ggml-") + word + ".bin")).string());
    auto text = r.recognize(go_forward_, CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "Go forward ten meters.");
    EXPECT_EQ(r.last_metrics().value("phase", ""), "cold");
    EXPECT_TRUE(r.last_metrics()["inference_ms"].is_number());
    // The default of 0.0 makes a missing member fail here as well as an implausibly small one.
    EXPECT_GT(r.last_metrics().value("peak_rss_mib", 0.0), 1.0);
    // The same worker answers again, now warm.
    const pid_t pid = r.worker_pid();
    text = r.recognize(go_forward_, CancelFlag());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "Go forward ten meters.");
    EXPECT_EQ(r.last_metrics().value("phase", ""), "warm");
    // The same pid shows that "warm" comes from the process that loaded the model, not from a new
    // one.
    EXPECT_EQ(r.worker_pid(), pid);
  }
}

// Warms the worker up, cancels a long decode, then checks three things in turn: the worker process
// survived, the abandoned decode uses no more CPU, and the next request is answered correctly with
// a time of its own.
TEST_F(ReferenceWorkerTest, CancelDuringALongDecodeIsAcknowledgedAndTheWorkerStays) {
  auto r = recognizer(kBase);
  // This first request gets the model loaded, so that the 300 ms before the cancel are spent on
  // the long request and not on loading.
  ASSERT_TRUE(r.recognize(go_forward_, CancelFlag()).has_value());
  const pid_t pid = r.worker_pid();
  // Measures the whole round trip as the caller sees it, transport included, which makes it an
  // upper bound for the time the worker reports for the same request.
  const auto timed = [&] {
    const auto t = std::chrono::steady_clock::now();
    auto text = r.recognize(go_forward_, CancelFlag());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t;
    EXPECT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(text.value_or(""), "Go forward ten meters.");
    return took.count();
  };

  // About 50 s of speech: seconds of decoding.
  std::vector<std::uint8_t> long_audio;
  // Adds whole copies only, and stops before the one that would exceed the largest utterance
  // allowed.
  while (long_audio.size() + go_forward_.size() <= kMaxUtteranceBytes) {
    long_audio.insert(long_audio.end(), go_forward_.begin(), go_forward_.end());
  }
  CancelFlag cancel;
  // The thread holds a copy of the flag, so the test depends on copies of a CancelFlag sharing one
  // state. The jthread joins when it goes out of scope, so it cannot outlive the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.set();
  });
  const auto began = std::chrono::steady_clock::now();
  auto text = r.recognize(long_audio, cancel);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, WorkerError::Kind::Cancelled);
  // Acknowledged: the transport keeps a worker only when "cancelled" came within 500 ms.
  EXPECT_TRUE(r.worker_running());
  EXPECT_EQ(r.worker_pid(), pid);
  // The 2 s include the canceller's 300 ms sleep, which leaves 1.7 s for the cancel to take effect
  // and return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The decode itself has stopped: what the worker keeps is one idle child, made for the
  // next request, that uses no CPU (a forked child's count starts at nothing).
  std::vector<pid_t> children;
  EXPECT_TRUE(test::wait_until(
      [&] {
        // The list is filled by reference so that the loop below can use the last one seen. The
        // size is tested first, as children[0] exists only then, and a negative tick count is not
        // accepted as idle.
        children = test::child_pids(pid);
        return children.size() == 1 && test::cpu_ticks(children[0]) >= 0 &&
               test::cpu_ticks(children[0]) <= 2;
      },
      2s, 5ms))
      << children.size() << " children";
  for (const pid_t child : children) {
    // A low total could also belong to a child that has just begun to work, so the count must
    // stand still over 200 ms too.
    const long before = test::cpu_ticks(child);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::cpu_ticks(child), before) << "child " << child << " is still busy";
  }

  // The next request does not wait for the cancelled decode (seconds more of it), and
  // its recognition time is its own.
  const double after_cancel_ms = timed();
  EXPECT_EQ(r.worker_pid(), pid);
  // Had the worker counted from the cancelled request, its figure would exceed the round trip just
  // measured. The default of 1e9 makes a missing figure fail.
  EXPECT_LE(r.last_metrics().value("inference_ms", 1e9), after_cancel_ms);
}

// Sends a payload of a length the role cannot take, then a good one to the same worker.
TEST_F(ReferenceWorkerTest, BadRequestLengthsGetAnErrorAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t bad_bytes;
    std::vector<std::uint8_t> good;
  };
  // A speech frame is 1024 bytes, 512 samples of 16 bits or 32 ms at 16 kHz, so 1023 is one byte
  // short and 2048 is two frames in one. A recognition payload may vary in length, but 16,001
  // bytes do not divide into 16-bit samples and 0 bytes hold no audio.
  const Case cases[] = {
      {"short speech frame", {"--vad", kSpeechModel}, 1023, std::vector<std::uint8_t>(1024)},
      {"long speech frame", {"--vad", kSpeechModel}, 2048, std::vector<std::uint8_t>(1024)},
      {"odd recognition payload", recognition_args(kBase, "en"), 16'001, go_forward_},
      {"empty recognition payload", recognition_args(kBase, "en"), 0, go_forward_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = spawn_worker(kWorker, c.args, 30s);
    ASSERT_TRUE(worker.has_value());
    // The ready line has to be read first, or the next exchange would take it for the answer to
    // the bad request.
    ASSERT_TRUE(first_line(*worker).has_value());
    const std::vector<std::uint8_t> bad(c.bad_bytes, 0x11);
    auto answer = exchange(*worker, frame_request(bad), CancelFlag());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->value("status", ""), "error");
    EXPECT_FALSE(answer->value("error", "").empty());
    // If the worker had left part of the bad payload unread, those bytes would be taken as the
    // start of this request. Success here shows that both ends still agree on where a request
    // begins.
    answer = exchange(*worker, frame_request(c.good), CancelFlag());
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->value("status", ""), "success") << answer->dump();
  }
}

TEST_F(ReferenceWorkerTest, OtherLanguagesAreRefusedAtStartWithASentence) {
  for (const char* language : {"de", "zh-TW", "fr-CA"}) {
    SCOPED_TRACE(language);
    auto r = recognizer(kBase, language);
    auto text = r.recognize(go_forward_, CancelFlag());
    ASSERT_FALSE(text.has_value());
    // The worker's own reason reaches the user, not "could not be started".
    EXPECT_EQ(text.error().kind, WorkerError::Kind::Failed);
    EXPECT_NE(text.error().text().find("English only"), std::string::npos) << text.error().text();

    // The same refusal without the recognizer in between: the worker itself must write it as its
    // first line. The tag goes through worker_language() first, so the worker has to refuse that
    // form of it.
    auto worker = spawn_worker(kWorker, recognition_args(kBase, worker_language(language)), 10s);
    ASSERT_TRUE(worker.has_value());
    auto line = first_line(*worker);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->value("status", ""), "error");
    EXPECT_NE(line->value("error", "").find("English only"), std::string::npos) << line->dump();
  }
}

// Gives the worker one unusable settings file per case and expects a single error line that names
// the path and the reason, after which the process ends.
TEST_F(ReferenceWorkerTest, MissingOrBrokenSettingsFilesAreNamedInTheReadyLine) {
  test::ScratchDir dir("vocette-reference");
  // The temporary stream is closed at the end of its statement, so the file is complete on disk
  // before its path is returned. The text is written by its length, so embedded zero bytes are
  // kept.
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  const std::string header = "vocette-reference-worker recognition 1\n";
  // Leaves out the dictionary and the closing "end" so that each case can add its own ending and
  // be wrong in one respect.
  const std::string data =
      "acoustic-model /usr/share/pocketsphinx/model/en-us/en-us\n"
      "language-model /usr/share/pocketsphinx/model/en-us/en-us.lm.bin\n";
  struct Case {
    const char* name;
    bool vad;
    std::string path;
    std::string expected;  // in the error sentence, besides the path
  };
  // The files are written while this table is built, so each needs a name of its own or a later
  // case would overwrite an earlier one. The ggml case passes its length of 7, since a plain C
  // string would stop at the first zero byte.
  const Case cases[] = {
      {"missing", false, (dir.path() / "absent.bin").string(), "Cannot read"},
      {"missing detector settings", true, (dir.path() / "absent.bin").string(), "Cannot read"},
      // A ggml file goes to the Whisper engine's structural check.
      {"a ggml file cut short", false, write("ggml.bin", std::string("lmgg\0\1\2", 7)),
       "cut short"},
      {"cut before its end line", false,
       write("cut.bin", header + data + "dictionary /usr/share/pocketsphinx/model/en-us/cmu"),
       "\"end\" line is missing"},
      {"unknown setting", false, write("unknown.bin", header + data + "beam 7\nend\n"),
       "unknown setting"},
      {"decoder option pocketsphinx lacks", false,
       write("option.bin", header + data +
                               "dictionary /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict\n"
                               "decoder -no_such_option 1\nend\n"),
       "decoder options"},
      {"dictionary not installed", false,
       write("nodict.bin", header + data + "dictionary /nonexistent/cmudict.dict\nend\n"),
       "install the pocketsphinx-en-us package"},
      {"detector mode out of range", true,
       write("vad.bin", "vocette-reference-worker speech-detection 1\nmode 4 1\nend\n"),
       "mode from 0 to 3"},
      {"recognition settings given to the detector", true, kBase, "broken"},
      {"quiet end not a positive margin", true,
       write("quiet.bin",
             "vocette-reference-worker speech-detection 1\nmode 3 1\nquiet-end 0\nend\n"),
       "positive margin"},
      {"short hangover not in whole pieces", true,
       write("hang.bin",
             "vocette-reference-worker speech-detection 1\nmode 3 1\nshort-hangover 15 30\nend\n"),
       "steps of 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The role decides which parser reads the file: "--vad" for detector settings, the positional
    // list for recognition. The case that hands kBase to the detector relies on this.
    const auto args =
        c.vad ? std::vector<std::string>{"--vad", c.path} : recognition_args(c.path, "en");
    auto worker = spawn_worker(kWorker, args, 10s);
    ASSERT_TRUE(worker.has_value());
    auto line = first_line(*worker);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(line->value("status", ""), "error");
    const std::string error = line->value("error", "");
    // The path must be in the sentence, so that a user with several models can tell which file is
    // meant.
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // And it does not stay.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls because the process may need a moment to end after writing its line; a worker that
    // stays fails after 5 s instead of hanging the test.
    while (is_running(*worker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(is_running(*worker));
  }
}

// 32 ms frames of the recording, those of silence and of faint noise, through the
// daemon's speech detector in one session, as the capture would send them.
TEST_F(ReferenceWorkerTest, SpeechScoresHighAndSilenceOrFaintNoiseLow) {
  auto started = start_speech_detector(kWorker, kSpeechModel, CancelFlag());
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& detector = started->detector;
  // A failed call is reported here and then counts as -1, which is below the threshold of 0.5, so
  // it cannot pass for speech in the tallies.
  const auto score = [&](std::span<const std::uint8_t> frame) {
    auto p = speech_probability(detector, frame, CancelFlag());
    EXPECT_TRUE(p.has_value());
    return p.value_or(-1.0);
  };
  // Joins each pair of bytes low byte first: 0x00 and 0xFF give 0xFF00, which the cast turns into
  // -256. The frame must hold at least one sample, as the sum is divided by their number.
  const auto rms = [](std::span<const std::uint8_t> frame) {
    double sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
      const double s = static_cast<std::int16_t>(frame[i] | (frame[i + 1] << 8));
      sum += s * s;
    }
    return std::sqrt(sum / static_cast<double>(frame.size() / 2));
  };

  const std::vector<std::uint8_t> zeros(kSpeechFrameBytes, 0);
  int silence_high = 0;
  for (int i = 0; i < 30; ++i) silence_high += score(zeros) >= 0.5;
  EXPECT_EQ(silence_high, 0);

  // The fixed seed gives the same noise on every run with the same standard library, so the count
  // below does not vary by chance.
  std::mt19937 random(7);
  // A level of 30 against a full scale of 32768 is 20 * log10(30 / 32768), about -61 dB.
  std::normal_distribution<double> faint(0.0, 30.0);  // about -60 dBFS
  int noise_high = 0;
  for (int i = 0; i < 60; ++i) {
    std::vector<std::uint8_t> frame(kSpeechFrameBytes);
    for (std::size_t s = 0; s < frame.size(); s += 2) {
      const auto v = static_cast<std::int16_t>(faint(random));
      frame[s] = static_cast<std::uint8_t>(v & 0xff);
      frame[s + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
    }
    noise_high += score(frame) >= 0.5;
  }
  // Up to 3 of 60 noise frames, or 5 %, may be called speech; digital silence above is allowed
  // none.
  EXPECT_LE(noise_high, 3);

  // Loud frames of the recording are speech (its quiet ones are pauses and are not judged).
  int loud = 0;
  int loud_high = 0;
  for (std::size_t off = 0; off + kSpeechFrameBytes <= go_forward_.size();
       off += kSpeechFrameBytes) {
    const std::span<const std::uint8_t> frame(go_forward_.data() + off, kSpeechFrameBytes);
    // Quiet frames are scored too, though not judged, so that the detector hears the recording
    // without gaps.
    const double p = score(frame);
    if (rms(frame) > 500.0) {
      ++loud;
      loud_high += p >= 0.5;
    }
  }
  // Without enough loud frames the share below would prove little: with none at all, 0 of 0 would
  // pass.
  ASSERT_GT(loud, 15);
  EXPECT_GE(loud_high, loud * 9 / 10) << loud_high << " of " << loud;
  EXPECT_FALSE(detector.dead());
}

// Synthetic speech in digital silence, followed by its own loudest 200 ms again, fading
// from 42 to 51 dB below it: a decaying echo that the detector's model alone calls speech.
std::vector<std::int16_t> speech_with_fading_echo(const fs::path& dir) {
  const fs::path wav = dir / "spoken.wav", raw = dir / "spoken.raw";
  // The order matters, as sox reads the file that the synthesizer has just written. If either step
  // fails the result is empty, and the caller reports that as a failure.
  if (!test::make_speech_wav(wav, "Please send me the report before Friday", "en") ||
      !test::run_tool({"sox", wav.string(), "-t", "raw", raw.string()}))
    return {};
  const auto bytes = read_bytes(raw);
  std::vector<std::int16_t> speech(bytes.size() / 2);
  std::memcpy(speech.data(), bytes.data(), speech.size() * 2);
  // Drops what follows the speech, so that the echo starts right at its end with no pause between.
  speech.resize(test::speech_extent(speech).end);
  // At 16 kHz 3200 samples are 200 ms, and the window moves on by 160 samples, or 10 ms. All
  // windows are equally long, so their sums of squares can be compared without dividing.
  constexpr std::size_t kStretch = 3200;
  std::size_t loudest_at = 0;
  double loudest = 0;
  for (std::size_t at = 0; at + kStretch <= speech.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + kStretch; ++i) sum += double(speech[i]) * speech[i];
    if (sum > loudest) loudest = sum, loudest_at = at;
  }
  // A copy is needed: the loop below appends to speech, which may move its storage and invalidate
  // iterators into it.
  const std::vector<std::int16_t> stretch(
      speech.begin() + static_cast<std::ptrdiff_t>(loudest_at),
      speech.begin() + static_cast<std::ptrdiff_t>(loudest_at + kStretch));
  // Each pass adds 200 ms, 800 ms in all. The factor is 10^(-dB/20): at 42 dB a sample of 10000
  // becomes 79, at 51 dB it becomes 28.
  for (const double db : {42.0, 45.0, 48.0, 51.0}) {
    for (const std::int16_t s : stretch)
      speech.push_back(static_cast<std::int16_t>(std::lround(s * std::pow(10.0, -db / 20.0))));
  }
  return speech;
}

// The segmenter's countdown starts at the last frame called speech, so in clean audio the
// detector must let go as the speech ends; under noise it keeps bridging quiet sounds.
TEST_F(ReferenceWorkerTest, CleanSpeechEndsOnTimeAndNoisySpeechStaysWhole) {
  // Loudness is measured in pieces of 160 samples (10 ms), while the detector takes frames of 512
  // samples (32 ms), so the two do not line up and indexes have to be converted.
  constexpr std::size_t kPiece = 160, kFrame = kSpeechFrameBytes / 2;
  std::vector<std::int16_t> go_forward(go_forward_.size() / 2);
  std::memcpy(go_forward.data(), go_forward_.data(), go_forward.size() * 2);
  std::vector<std::int16_t> echoing;
  test::ScratchDir dir("vocette-speech-end");
  if (!test::speech_unavailable_reason()) echoing = speech_with_fading_echo(dir.path());

  struct Case {
    const char* name;
    const std::vector<std::int16_t>* recording;
    bool noisy;
  };
  for (const Case& c :
       {Case{"clean", &go_forward, false}, Case{"white noise at 10 dB SNR", &go_forward, true},
        Case{"speech with a fading echo", &echoing, false}}) {
    SCOPED_TRACE(c.name);
    // Only the synthetic case can be empty here. It counts as a failure, not a skip, but the
    // remaining cases still run.
    if (c.recording->empty()) {
      ADD_FAILURE() << "no synthetic speech: " << test::speech_unavailable_reason().value_or("");
      continue;
    }
    std::vector<std::int16_t> speech = *c.recording;
    // Taken from the recording before silence and noise are added, so that neither can shift the
    // end that the detector is judged by.
    const std::size_t speech_end = test::speech_extent(speech).end;
    std::vector<double> rms;
    for (std::size_t at = 0; at + kPiece <= speech.size(); at += kPiece) {
      double sum = 0;
      for (std::size_t i = at; i < at + kPiece; ++i) sum += double(speech[i]) * speech[i];
      rms.push_back(std::sqrt(sum / kPiece));
    }
    const double loudest = *std::max_element(rms.begin(), rms.end());
    // Without these frames after the speech, a detector that holds on too long would run out of
    // audio and its lag would not show.
    speech.resize(speech.size() + 16'000, 0);  // a second of silence after it
    std::vector<std::int16_t> samples = speech;
    if (c.noisy) {
      double power = 0;
      std::size_t loud = 0;
      for (std::size_t i = 0; i < speech_end; ++i) {
        // Only pieces within 20 dB of the loudest, a tenth of its amplitude, count as speech
        // power; pauses would pull the average down and make the noise too faint. Sample 1000 lies
        // in piece 6.
        if (rms[i / kPiece] >= loudest / 10) {
          power += double(speech[i]) * speech[i];
          ++loud;
        }
      }
      std::mt19937 random(3);
      // 10 dB is a power ratio of 10, and the distribution wants a standard deviation, hence the
      // root: a mean power of 1,000,000 gives noise of about 316 against speech of 1000.
      std::normal_distribution<double> noise(0.0, std::sqrt(power / double(loud) / 10.0));
      // The noise also covers the added second of silence. Values are clamped first, because
      // converting a double outside the range of int16_t is undefined.
      for (auto& s : samples)
        s = static_cast<std::int16_t>(std::clamp(s + noise(random), -32768.0, 32767.0));
    }
    // A new detector for each case, so that nothing heard in one recording carries over into the
    // next.
    auto started = start_speech_detector(kWorker, kSpeechModel, CancelFlag());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    std::size_t last_speech_end = 0, loud_frames = 0, loud_caught = 0;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
      std::vector<std::uint8_t> frame(kSpeechFrameBytes);
      std::memcpy(frame.data(), samples.data() + at, kSpeechFrameBytes);
      auto p = speech_probability(started->detector, frame, CancelFlag());
      ASSERT_TRUE(p.has_value()) << p.error().text();
      const bool said = *p >= 0.5;
      // Stays 0 if no frame is called speech, which makes the lag far too negative and fails the
      // last check.
      if (said) last_speech_end = at + kFrame;
      // Only frames wholly inside the speech are judged, by the 10 ms piece in which they begin: a
      // frame at sample 1024 uses piece 6, samples 960 to 1119.
      if (at + kFrame <= speech_end && rms[at / kPiece] >= loudest / 10) {
        ++loud_frames;
        loud_caught += said;
      }
    }
    ASSERT_GT(loud_frames, 15u);
    EXPECT_GE(loud_caught, loud_frames * 8 / 10) << loud_caught << " of " << loud_frames;
    // There are 16 samples to a millisecond: a last speech frame ending at 10,240 and speech
    // ending at 9,600 give 40 ms. The conversion to double comes before the subtraction, as an
    // early end would wrap around in unsigned arithmetic.
    const double lag_ms = (double(last_speech_end) - double(speech_end)) / 16.0;
    if (!c.noisy) {
      // Frame boundaries alone can add almost 32 ms, so 50 ms leaves room for little more than
      // that.
      EXPECT_LE(lag_ms, 50.0);
    }
    EXPECT_GE(lag_ms, -250.0);  // quiet endings may go early, not whole words
  }
}

// Copies the bytes in the host's own order, so it expects samples stored that way; an odd last
// byte is dropped.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Each whole 32 ms frame of `samples` through a fresh detector worker for `model`, as the
// capture sends them; one probability per frame.
std::vector<double> detect(const std::string& model, const std::vector<std::int16_t>& samples) {
  auto started = start_speech_detector(kWorker, model, CancelFlag());
  EXPECT_TRUE(started.has_value()) << started.error().text();
  if (!started) return {};
  constexpr std::size_t kFrame = kSpeechFrameBytes / 2;
  std::vector<double> out;
  // A remainder shorter than a frame is not sent: 16,100 samples give 31 probabilities. If a call
  // fails the list ends early, which callers notice by comparing its size with the number of
  // frames.
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    std::vector<std::uint8_t> frame(kSpeechFrameBytes);
    std::memcpy(frame.data(), samples.data() + at, kSpeechFrameBytes);
    auto p = speech_probability(started->detector, frame, CancelFlag());
    EXPECT_TRUE(p.has_value()) << p.error().text();
    if (!p) break;
    out.push_back(*p);
  }
  return out;
}

// whisper.cpp leaves a new detector's recurrent state as the heap left it: a perturbed
// allocator (glibc fills fresh and freed memory with the byte) must change no answer.
TEST_F(ReferenceWorkerTest, SileroAnswersDoNotDependOnWhatTheHeapHeld) {
  std::vector<std::int16_t> audio(16'000, 0);  // a second of silence, then the recording
  const auto speech = samples_of(go_forward_);
  audio.insert(audio.end(), speech.begin(), speech.end());
  std::vector<double> clean;
  // The empty entry has to come first: it runs without the variable and its answers become the
  // reference for the three perturbed runs.
  for (const char* perturb : {"", "170", "85", "255"}) {
    SCOPED_TRACE(std::string("MALLOC_PERTURB_=") + perturb);
    // glibc reads this variable when a process starts, so it must be set before detect() spawns
    // the worker; the allocator of the test process itself is not affected.
    if (*perturb) {
      ::setenv("MALLOC_PERTURB_", perturb, 1);
    } else {
      ::unsetenv("MALLOC_PERTURB_");
    }
    const auto p = detect(kSileroModel, audio);
    ::unsetenv("MALLOC_PERTURB_");
    // The variable is already cleared at this point, because a failing ASSERT leaves the test at
    // once and would otherwise pass the setting on to later tests.
    ASSERT_EQ(p.size(), audio.size() / 512);
    EXPECT_LT(p.front(), 0.1) << "silence called speech on the first frame";
    if (clean.empty()) {
      clean = p;
      continue;
    }
    // The tolerance leaves room for rounding only, and the first frame that differs ends the test,
    // as later ones would follow from it.
    for (std::size_t i = 0; i < p.size(); ++i) {
      ASSERT_NEAR(p[i], clean[i], 1e-4) << "frame " << i;
    }
  }
}

// The installed model finds the speech of human and synthetic voices (the demo's
// recordings, and espeak-ng), clean and under noise, and calls no frame of noise alone
// speech, so noise starts no utterance.
TEST_F(ReferenceWorkerTest, SileroFindsSpeechAndNoSpeechInNoise) {
  struct Speech {
    std::string name;
    std::vector<std::int16_t> samples;
  };
  std::vector<Speech> speeches;
  test::ScratchDir dir("vocette-silero-speech");
#ifdef HAVE_DEMO_CORPUS
  // The corpus brings several voices; a build without it falls back on the one pocketsphinx
  // recording.
  auto corpus = demo::make_corpus(dir.path());
  ASSERT_TRUE(corpus) << corpus.error();
  for (const auto& r : *corpus) {
    auto pcm = demo::read_pcm(r.wav);
    ASSERT_TRUE(pcm) << pcm.error();
    speeches.push_back({r.name, samples_of(*pcm)});
  }
#else
  speeches.push_back({"goforward", samples_of(go_forward_)});
#endif
  if (!test::speech_unavailable_reason() &&
      test::make_speech_wav(dir.path() / "s.wav", "Please send me the report before Friday", "en") &&
      test::run_tool({"sox", (dir.path() / "s.wav").string(), "-t", "raw",
                      (dir.path() / "s.raw").string()})) {
    speeches.push_back({"espeak-ng", samples_of(read_bytes(dir.path() / "s.raw"))});
  }
  // Without the corpus there is just one recording, so the synthetic voice is then required and
  // its absence fails the test.
  ASSERT_GE(speeches.size(), 2u);
  // Two limits work together: each speech may miss up to a quarter of its loud frames, but over
  // all of them together no more than about 5 % may be missed.
  std::size_t all_loud = 0, all_caught = 0;
  constexpr std::size_t kFrame = kSpeechFrameBytes / 2;
  for (const auto& s : speeches) {
    for (const bool noisy : {false, true}) {
      SCOPED_TRACE(s.name + (noisy ? " under white noise 20 dB down" : " clean"));
      // Measured on the clean samples with the detector's own frame length, so that entry f here
      // and probability f below describe the same 32 ms.
      std::vector<double> rms;
      for (std::size_t at = 0; at + kFrame <= s.samples.size(); at += kFrame) {
        double sum = 0;
        for (std::size_t i = at; i < at + kFrame; ++i) sum += double(s.samples[i]) * s.samples[i];
        rms.push_back(std::sqrt(sum / kFrame));
      }
      const double loudest = *std::max_element(rms.begin(), rms.end());
      std::vector<std::int16_t> samples = s.samples;
      if (noisy) {
        // A thirtieth of the loudest frame: at 3000 the noise is 100, while the quietest frame
        // still judged is 300, so judged frames stay above the noise.
        const auto hiss = test::make_noise("white", loudest / 10.0 / 3.0);
        // The noise is repeated from its start where the speech is longer than it.
        for (std::size_t i = 0; i < samples.size(); ++i)
          samples[i] = static_cast<std::int16_t>(
              std::clamp(double(samples[i]) + hiss[i % hiss.size()], -32768.0, 32767.0));
      }
      const auto p = detect(kSileroModel, samples);
      // Equal sizes make rms[f] valid for each probability and show that the detector did not stop
      // early.
      ASSERT_EQ(p.size(), rms.size());
      std::size_t loud = 0, caught = 0;
      for (std::size_t f = 0; f < p.size(); ++f) {
        if (rms[f] >= loudest / 10.0) {  // within 20 dB of the loudest frame
          ++loud;
          caught += p[f] >= 0.5;
        }
      }
      ASSERT_GT(loud, 5u);
      // Whole-number arithmetic rounds the limit down: of 10 loud frames 7 are enough.
      EXPECT_GE(caught, loud * 3 / 4) << caught << " of " << loud;
      all_loud += loud;
      all_caught += caught;
    }
  }
  EXPECT_GE(all_caught, all_loud * 95 / 100) << all_caught << " of " << all_loud;

  for (const char* kind : test::kNoiseKinds) {
    for (const double level : {30.0, 300.0, 3000.0}) {  // about -60, -40 and -20 dBFS
      SCOPED_TRACE(std::string(kind) + " at rms " + std::to_string(level));
      const auto p = detect(kSileroModel, test::make_noise(kind, level));
      // An empty list would pass the count below without a single frame judged, and its maximum
      // could not be read for the message.
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(std::count_if(p.begin(), p.end(), [](double v) { return v >= 0.5; }), 0)
          << "max " << *std::max_element(p.begin(), p.end());
    }
  }
}

}  // namespace
}  // namespace vocette
