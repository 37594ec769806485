// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the capture's sample handler per second of audio, and the latency from a
// buffer leaving pipewiresrc to the handler, on a private headless PipeWire.
//
// The handler's own cost without the detector is BM_HandlerWithDetector minus 31.25 x
// BM_SpeechProbability (31.25 frames per second of audio); BM_HandlerMicrophoneTest is
// the handler with no detector at all. CPU figures are the benchmark thread's CPU time,
// so the worker process's own time is never in them.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture_state.h"
#include "audio/pipeline.h"
#include "pipewire_harness.h"
#include "scratch_dir.h"
#include "worker_client/speech_detector.h"

namespace vocette {
namespace {

constexpr std::size_t kBufferBytes = 320;  // 10 ms, what an idle PipeWire source delivers
constexpr int kBuffersPerSecond = 100;

// One second of a 200 Hz tone with a slow on/off pattern, so the segmenter sees speech
// starts, utterances and silences as in dictation.
std::vector<std::uint8_t> second_of_audio(int second) {
  std::vector<std::uint8_t> out(32000);
  for (std::size_t i = 0; i < 16000; ++i) {
    bool on = (second % 3) != 2;
    double v = on ? 8000.0 * std::sin(2 * M_PI * 200.0 * i / 16000.0) : 0.0;
    auto s = static_cast<std::int16_t>(v);
    out[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>((s >> 8) & 0xff);
  }
  return out;
}

std::optional<SpeechDetector> energy_detector(const test::ScratchDir& scratch) {
  auto control = scratch.path() / "vad.conf";
  std::ofstream(control) << "threshold 500\n";
  auto started = start_speech_detector(TEST_WORKER_PATH, control.string(), CancelFlag());
  if (!started) return std::nullopt;
  return std::move(started->detector);
}

void feed_seconds(benchmark::State& state, CaptureShared& shared) {
  std::vector<std::vector<std::uint8_t>> seconds;
  for (int s = 0; s < 3; ++s) seconds.push_back(second_of_audio(s));
  int s = 0;
  for (auto _ : state) {
    const auto& audio = seconds[s++ % 3];
    for (int b = 0; b < kBuffersPerSecond; ++b) {
      benchmark::DoNotOptimize(
          deliver_audio(shared, {audio.data() + b * kBufferBytes, kBufferBytes}));
    }
  }
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()));
}

// Iteration = one second of audio in 10 ms buffers.
void BM_HandlerMicrophoneTest(benchmark::State& state) {
  std::atomic<std::size_t> events{0};
  CaptureShared shared(
      CaptureConfig{}, std::nullopt, [&](CaptureEvent) { ++events; },
      [] { return MonotonicClock::now(); });
  feed_seconds(state, shared);
}
BENCHMARK(BM_HandlerMicrophoneTest)->Unit(benchmark::kMicrosecond);

void BM_HandlerWithDetector(benchmark::State& state) {
  test::ScratchDir scratch("vocette-bench-audio");
  auto detector = energy_detector(scratch);
  if (!detector) {
    state.SkipWithError("the test worker did not start");
    return;
  }
  std::atomic<std::size_t> events{0};
  CaptureShared shared(
      CaptureConfig{}, std::move(detector), [&](CaptureEvent) { ++events; },
      [] { return MonotonicClock::now(); });
  feed_seconds(state, shared);
}
BENCHMARK(BM_HandlerWithDetector)->Unit(benchmark::kMicrosecond);

// Iteration = one detection exchange with the worker (the detector's own time).
void BM_SpeechProbability(benchmark::State& state) {
  test::ScratchDir scratch("vocette-bench-audio");
  auto detector = energy_detector(scratch);
  if (!detector) {
    state.SkipWithError("the test worker did not start");
    return;
  }
  auto audio = second_of_audio(0);
  std::span<const std::uint8_t> frame(audio.data(), 1024);
  CancelFlag never;
  for (auto _ : state) benchmark::DoNotOptimize(speech_probability(*detector, frame, never));
}
BENCHMARK(BM_SpeechProbability)->Unit(benchmark::kMicrosecond);

// Latency from pipewiresrc pushing a buffer to the sample handler receiving it, with a
// tone playing into the virtual microphone. One iteration of a few seconds.
//
// pipewiresrc leaves timestamps to later elements and webrtcdsp re-chunks into 10 ms, so
// buffers are matched by audio position: a handler buffer's latency is counted from the
// moment the source buffer holding its last sample was pushed.
struct LatencyProbe {
  std::mutex mutex;
  std::uint64_t source_ns = 0;   // audio pushed by the source so far
  std::uint64_t handler_ns = 0;  // audio that reached the handler so far
  std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> entered;
  std::vector<double> latencies_us;
  std::shared_ptr<CaptureShared> shared;
};

// Nanoseconds of audio in a buffer of the pad's current raw-audio caps.
std::uint64_t buffer_ns(GstPad* pad, GstBuffer* buffer) {
  GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) return 0;
  const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  int rate = 0, channels = 0;
  const char* format = gst_structure_get_string(s, "format");
  if (!gst_structure_get_int(s, "rate", &rate) ||
      !gst_structure_get_int(s, "channels", &channels) || !format) {
    return 0;
  }
  std::string f = format;
  int width = f.starts_with("S16") || f.starts_with("U16") ? 2
              : f.starts_with("F64")                       ? 8
              : f.starts_with("S24") && f.size() == 5      ? 3
              : f.starts_with("U8") || f.starts_with("S8") ? 1
                                                           : 4;
  std::uint64_t frames = gst_buffer_get_size(buffer) / static_cast<std::uint64_t>(width * channels);
  return frames * 1'000'000'000ull / static_cast<std::uint64_t>(rate);
}

GstPadProbeReturn on_source_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  auto* probe = static_cast<LatencyProbe*>(user);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer) {
    auto ns = buffer_ns(pad, buffer);
    std::lock_guard lock(probe->mutex);
    probe->source_ns += ns;
    probe->entered.emplace_back(probe->source_ns, std::chrono::steady_clock::now());
  }
  return GST_PAD_PROBE_OK;
}

GstFlowReturn on_sample(GstAppSink* appsink, gpointer user) {
  auto* probe = static_cast<LatencyProbe*>(user);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_EOS;
  auto now = std::chrono::steady_clock::now();
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    std::lock_guard lock(probe->mutex);
    probe->handler_ns += gst_buffer_get_size(buffer) * 1'000'000'000ull / 32000;
    while (!probe->entered.empty() && probe->entered.front().first < probe->handler_ns) {
      probe->entered.pop_front();
    }
    if (!probe->entered.empty()) {
      probe->latencies_us.push_back(
          std::chrono::duration<double, std::micro>(now - probe->entered.front().second).count());
    }
  }
  GstFlowReturn r = handle_sample(*probe->shared, sample);
  gst_sample_unref(sample);
  return r;
}

void BM_PipelineLatency(benchmark::State& state) {
  if (auto reason = test::PipeWireHarness::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  auto harness = test::PipeWireHarness::start();
  if (!harness) {
    state.SkipWithError(harness.error().c_str());
    return;
  }
  auto tone = (*harness)->scratch_dir() / "tone.wav";
  std::string sox = "sox -n -r 48000 -c 1 -b 16 " + tone.string() + " synth 4 sine 300 vol 0.3";
  if (std::system(sox.c_str()) != 0) {
    state.SkipWithError("sox failed");
    return;
  }
  gst_init(nullptr, nullptr);
  LatencyProbe probe;
  probe.shared = std::make_shared<CaptureShared>(
      CaptureConfig{}, std::nullopt, [](CaptureEvent) {}, [] { return MonotonicClock::now(); });
  for (auto _ : state) {
    CaptureElements elements;
    auto source = make_source("");
    if (!source || !make_processing_elements(elements, true)) {
      state.SkipWithError("elements missing");
      return;
    }
    elements.source = std::move(*source);
    GstPtr<GstPipeline> pipeline = gst_sink(GST_PIPELINE(gst_pipeline_new(kPipelineName)));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(elements.appsink.get()), &callbacks, &probe, nullptr);
    GstPtr<GstPad> pad(gst_element_get_static_pad(elements.source.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_source_buffer, &probe, nullptr);
    if (!assemble(pipeline.get(), elements) ||
        start_bounded(GST_ELEMENT(pipeline.get()), "", std::chrono::seconds(5)) !=
            StartOutcome::Started) {
      state.SkipWithError("the pipeline did not start");
      return;
    }
    auto player = (*harness)->start_playing(tone);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop_bounded(GST_ELEMENT(pipeline.get()), std::chrono::seconds(5));
  }
  std::vector<double> l;
  {
    std::lock_guard lock(probe.mutex);
    l = probe.latencies_us;
  }
  if (l.empty()) {
    state.SkipWithError("no buffer reached the handler");
    return;
  }
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double v : l) sum += v;
  state.counters["buffers"] = static_cast<double>(l.size());
  state.counters["mean_us"] = sum / static_cast<double>(l.size());
  state.counters["p50_us"] = l[l.size() / 2];
  state.counters["p99_us"] = l[l.size() * 99 / 100];
  state.counters["max_us"] = l.back();
}
BENCHMARK(BM_PipelineLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vocette
