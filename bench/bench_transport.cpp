// SPDX-License-Identifier: GPL-3.0-or-later
// The hottest worker paths against their physical floor: one speech-detection
// exchange (every 32 ms for every user), a bare pipe ping-pong of the same sizes
// between two processes, and one 60-second recognition request.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "worker_client/recognizer.h"
#include "worker_client/speech_detector.h"
#include "worker_client/transport.h"

namespace {

using vocette::CancelFlag;

constexpr const char* kWorker = TEST_WORKER_PATH;
constexpr std::size_t kRequestBytes = 1028;
constexpr std::size_t kAnswerBytes = 40;  // {"probability":0.2500,"status":"success"}

// Per-iteration round trips, reported as median and 99th percentile.
class RoundTrips {
 public:
  // The percentiles are written to this state by the destructor, so the object must end before the
  // state does.
  explicit RoundTrips(benchmark::State& state) : state_(state) {}
  void add(std::chrono::steady_clock::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  ~RoundTrips() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [this](double q) {
      // The fraction is cut off, which picks the lower neighbour: with 10 samples, 0.5 * 9 = 4.5
      // gives index 4 and 0.99 * 9 = 8.91 gives index 8, the second largest.
      return samples_[static_cast<std::size_t>(q * (samples_.size() - 1))];
    };
    state_.counters["median_us"] = at(0.5);
    state_.counters["p99_us"] = at(0.99);
    state_.counters["max_us"] = samples_.back();
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

// A pipe may hand over fewer bytes than asked for, so it reads on until n have arrived. End of
// file and errors both return false, even when part of the data is already in dst.
bool read_exact(int fd, void* dst, std::size_t n) {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Counterpart of read_exact: continues after a short write, and false may mean that some of the
// bytes went out.
bool write_all(int fd, const void* src, std::size_t n) {
  auto* p = static_cast<const char*>(src);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The floor: blocking pipes to a forked child that reads 1,028 bytes and writes 40.
void BM_PipePingPongFloor(benchmark::State& state) {
  // A pipe carries data one way, so each direction needs its own.
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    char in[kRequestBytes];
    char out[kAnswerBytes];
    std::fill(std::begin(out), std::end(out), 'x');
    out[kAnswerBytes - 1] = '\n';
    // Ends when the parent closes its write end and read returns 0. That works only because the
    // child has closed its own copy of that end; a writer left open here would keep the read
    // waiting for ever.
    while (read_exact(to_child[0], in, sizeof in) && write_all(from_child[1], out, sizeof out)) {
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::vector<char> request(kRequestBytes, 0);
  char answer[kAnswerBytes];
  {
    // The inner block ends the object, and so computes the counters, before the pipes are closed.
    // The child is waited for last, since it leaves its loop only once its input has closed.
    RoundTrips trips(state);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      // Request and answer strictly alternate, so one sample is a full round trip with a single
      // message under way.
      if (!write_all(to_child[1], request.data(), request.size()) ||
          !read_exact(from_child[0], answer, sizeof answer)) {
        state.SkipWithError("child failed");
        break;
      }
      trips.add(std::chrono::steady_clock::now() - start);
    }
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_PipePingPongFloor)->UseRealTime();

// The process id in the name keeps simultaneous runs apart. The temporary stream is closed at the
// end of its statement, so the text is written before the path is returned; removing the file is
// up to the caller.
std::string write_control(const std::string& name, const std::string& text) {
  std::string path =
      std::string(P_tmpdir) + "/vocette-bench-" + std::to_string(::getpid()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

// speech_probability on a trivial detector (fixed probability, no model).
void BM_SpeechDetectionExchange(benchmark::State& state) {
  const std::string model = write_control("vad", "probability 0.2500\n");
  CancelFlag cancel;
  auto started = vocette::start_speech_detector(kWorker, model, cancel);
  // Removed before the result is checked, so a failed start leaves no file behind either.
  std::remove(model.c_str());
  if (!started) {
    state.SkipWithError(started.error().text().c_str());
    return;
  }
  std::vector<std::uint8_t> frame(vocette::kSpeechFrameBytes, 0);
  RoundTrips trips(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto p = vocette::speech_probability(started->detector, frame, cancel);
    // Added before the check, so a failed exchange also leaves a sample, unlike in the pipe
    // benchmark, which breaks off first.
    trips.add(std::chrono::steady_clock::now() - start);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*p);
  }
}
// Wall time is used because much of the exchange is spent waiting for another process, which this
// thread's CPU time would not show.
BENCHMARK(BM_SpeechDetectionExchange)->UseRealTime();

// recognize() of 60 s of audio (1,920,000 bytes) by a worker that answers at once.
void BM_RecognitionExchange60s(benchmark::State& state) {
  const std::string model = write_control("asr", "text echo {bytes}\n");
  CancelFlag cancel;
  auto recognizer = vocette::build_recognizer({model, "en", "cpu", 1, 5, false, false}, kWorker);
  // The buffer is allocated and zeroed once, outside the timing: 60 s × 32,000 = 1,920,000 bytes.
  std::vector<std::uint8_t> audio(vocette::kMaxUtteranceBytes, 0);
  // The first call starts the worker; only warm calls are measured.
  auto warm = recognizer->recognize(audio, cancel);
  if (!warm) {
    // The control file stays in place while the recognizer is in use, so both ways out of the
    // function have to remove it.
    std::remove(model.c_str());
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  RoundTrips trips(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto text = recognizer->recognize(audio, cancel);
    trips.add(std::chrono::steady_clock::now() - start);
    if (!text) {
      state.SkipWithError(text.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  std::remove(model.c_str());
}
BENCHMARK(BM_RecognitionExchange60s)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Workers that exit must not end the benchmark.
[[maybe_unused]] static const bool kSigpipeIgnored = [] {
  // Runs during static initialisation, before main and thus before any benchmark or fork. With the
  // signal ignored, writing to a pipe that has no reader returns an error, which write_all reports
  // as false.
  vocette::ignore_sigpipe();
  return true;
}();
