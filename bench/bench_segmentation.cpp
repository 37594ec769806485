// SPDX-License-Identifier: GPL-3.0-or-later
// Per-frame cost of endpointing on the streaming thread: one Segmenter push
// per 32 ms frame, and the level meter it runs every 80 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/segmentation.h"

namespace {

using namespace std::chrono_literals;
using vocette::AudioBytes;
using vocette::CaptureEvent;
using vocette::Segmenter;

// A 1024-byte frame of a quiet 440 Hz-ish tone.
AudioBytes test_frame() {
  AudioBytes out(vocette::kSpeechFrameBytes);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 36) * 200 - 3600));
    out[2 * i] = static_cast<std::uint8_t>(v & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Frames arrive every 32 ms, so the level meter runs on every third push.
void push_frames(benchmark::State& state, vocette::SegmenterConfig config, bool speech) {
  const AudioBytes frame = test_frame();
  Segmenter segmenter(config);
  std::vector<CaptureEvent> events;
  events.reserve(4);
  vocette::Elapsed elapsed{0};
  for (auto _ : state) {
    segmenter.push(frame, speech, elapsed, events);
    benchmark::DoNotOptimize(events.data());
    events.clear();
    elapsed += 32ms;
  }
}

// Waiting: every frame is copied into the pre-roll; NoSpeech every 8 s.
void BM_SegmenterPushWaiting(benchmark::State& state) {
  push_frames(state, {}, false);
}
BENCHMARK(BM_SegmenterPushWaiting)->Repetitions(5)->ReportAggregatesOnly(true);

// In an utterance without live previews: frames are appended until the 12 s
// limit hands the utterance out as a Segment and a new one starts.
void BM_SegmenterPushInSpeech(benchmark::State& state) {
  vocette::SegmenterConfig config;
  config.partial_interval = 1h;
  push_frames(state, config, true);
}
BENCHMARK(BM_SegmenterPushInSpeech)->Repetitions(5)->ReportAggregatesOnly(true);

// In an utterance with live previews: every 0.8 s (25 frames) a Partial
// copies the whole utterance. The mean spreads those copies over all frames;
// the counters give the per-push median and the cost of a Partial-emitting
// push, timed one push at a time (clock reads included).
void BM_SegmenterPushInSpeechWithPartials(benchmark::State& state) {
  const AudioBytes frame = test_frame();
  Segmenter segmenter;
  std::vector<CaptureEvent> events;
  events.reserve(4);
  std::vector<double> plain_ns;
  std::vector<double> partial_ns;
  vocette::Elapsed elapsed{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    segmenter.push(frame, true, elapsed, events);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const bool partial = !events.empty() && events.back().is<CaptureEvent::Partial>();
    (partial ? partial_ns : plain_ns).push_back(ns);
    benchmark::DoNotOptimize(events.data());
    events.clear();
    elapsed += 32ms;
  }
  plain_ns.insert(plain_ns.end(), partial_ns.begin(), partial_ns.end());
  state.counters["median_push_ns"] = median(plain_ns);
  state.counters["partial_push_ns"] = median(partial_ns);
}
BENCHMARK(BM_SegmenterPushInSpeechWithPartials)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LevelOfFrame(benchmark::State& state) {
  const AudioBytes frame = test_frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    benchmark::DoNotOptimize(vocette::level_of(frame));
  }
}
BENCHMARK(BM_LevelOfFrame)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
