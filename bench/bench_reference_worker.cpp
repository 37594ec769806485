// SPDX-License-Identifier: GPL-3.0-or-later
// The reference worker's figures, measured on real recordings through the daemon's own
// transport: for each model word its load time, real-time factor (cold and warm),
// peak resident memory and word error rate; for both speech detectors, side by side
// (the installed Silero model and our WebRTC settings), the frames judged right clean and
// at 10 dB SNR, the false triggers on noise alone, the time per 32 ms frame (in-process
// and as a round trip) and how late each lets go of speech on the demo's recordings.
//
// Usage: bench_reference_worker [--detector MODEL] [--detection-only] [LIST...]
// Recordings: the pocketsphinx test recordings (librivox/*.wav with their transcription,
// goforward.raw), plus every LIST file given: lines alternating a recording path (.wav or
// raw S16LE 16 kHz) and its reference text. --detector scores speech with that one
// speech-detection model (a ggml Silero file or our settings) alone.
// (Google Benchmark flags, which scripts/bench passes to every program, are ignored.)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ggml_model.h"
#include "noise_fixture.h"
#include "silero_detection.h"
#include "speech_detection.h"
#include "speech_extent.h"
#include "worker_client/transport.h"
#ifdef HAVE_DEMO_CORPUS
#include "corpus.h"
#include "scratch_dir.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

struct Recording {
  std::string name;
  std::vector<std::int16_t> samples;
  std::vector<std::string> words;
};

std::vector<std::int16_t> load_audio(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::size_t offset = 0;
  if (bytes.compare(0, 4, "RIFF") == 0) {
    // Walk the chunks to "data"; the format is taken to be 16 kHz mono S16LE.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
      std::uint32_t size = 0;
      std::memcpy(&size, bytes.data() + at + 4, 4);
      if (bytes.compare(at, 4, "data") == 0) {
        offset = at + 8;
        break;
      }
      at += 8 + size + (size & 1);
    }
  }
  std::vector<std::int16_t> samples((bytes.size() - offset) / 2);
  std::memcpy(samples.data(), bytes.data() + offset, samples.size() * 2);
  return samples;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    if (w != "<s>" && w != "</s>" && w.front() != '(') words.push_back(w);
  }
  return words;
}

std::size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<std::size_t> row(hyp.size() + 1), next(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (ref[i - 1] != hyp[j - 1])});
    }
    std::swap(row, next);
  }
  return row[hyp.size()];
}

std::vector<Recording> load_recordings(int argc, char** argv) {
  std::vector<Recording> recordings;
  std::ifstream ids(kTestData / "librivox/fileids");
  std::ifstream transcription(kTestData / "librivox/transcription");
  std::vector<std::string> lines;
  for (std::string l; std::getline(transcription, l);) lines.push_back(l);
  for (std::string id; std::getline(ids, id);) {
    for (const auto& l : lines) {
      if (l.find("(" + id + ")") != std::string::npos) {
        recordings.push_back({id, load_audio(kTestData / "librivox" / (id + ".wav")), words_of(l)});
      }
    }
  }
  recordings.push_back(
      {"goforward", load_audio(kTestData / "goforward.raw"), words_of("go forward ten meters")});
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--detector") == 0) {
      ++i;
      continue;
    }
    if (std::strncmp(argv[i], "--", 2) == 0) continue;
    std::ifstream list(argv[i]);
    for (std::string path, text; std::getline(list, path) && std::getline(list, text);) {
      recordings.push_back({fs::path(path).filename().string(), load_audio(path), words_of(text)});
    }
  }
  return recordings;
}

std::vector<std::uint8_t> bytes_of(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void bench_model(const std::string& word, const std::vector<Recording>& recordings) {
  const std::string model = std::string(REFERENCE_MODEL_DIR) + "/ggml-" + word + ".bin";
  const auto began = Clock::now();
  auto worker = vocette::spawn_worker(REFERENCE_WORKER_PATH, {model, "en", "1", "cpu", "5"}, 120s);
  if (!worker) {
    std::printf("%-6s could not start\n", word.c_str());
    return;
  }
  auto ready = vocette::exchange(*worker, {}, vocette::CancelFlag());
  const double ready_wall_ms = ms_since(began);
  if (!ready || ready->value("status", "") != "ready") {
    std::printf("%-6s not ready: %s\n", word.c_str(), ready ? ready->dump().c_str() : "no line");
    return;
  }
  // The first pass gives the word errors and the cold figure; the warm figure is the
  // fastest of the passes after it, so that other load on the machine counts least.
  constexpr int kWarmPasses = 3;
  double audio_s = 0, first_ms = 0, first_audio_s = 0, peak = 0;
  double warm_ms = std::numeric_limits<double>::infinity();
  std::size_t errors = 0, ref_words = 0;
  for (int pass = 0; pass <= kWarmPasses; ++pass) {
    double pass_ms = 0;
    audio_s = 0;
    for (const auto& r : recordings) {
      const auto answer = vocette::exchange(*worker, vocette::frame_request(bytes_of(r.samples)),
                                            vocette::CancelFlag());
      if (!answer || answer->value("status", "") != "success") {
        std::printf("%-6s failed on %s\n", word.c_str(), r.name.c_str());
        return;
      }
      const auto& m = (*answer)["metrics"];
      const double ms = m.value("inference_ms", 0.0);
      peak = std::max(peak, m.value("peak_rss_mib", 0.0));
      const double seconds = static_cast<double>(r.samples.size()) / 16'000.0;
      if (m.value("phase", "") == "cold") {
        first_ms = ms;
        first_audio_s = seconds;
      }
      if (pass == 0) {
        errors += word_errors(r.words, words_of(answer->value("text", "")));
        ref_words += r.words.size();
      } else {
        pass_ms += ms;
        audio_s += seconds;
      }
    }
    if (pass > 0) warm_ms = std::min(warm_ms, pass_ms);
  }
  std::printf(
      "%-6s load %6.0f ms (ready line %6.0f ms)  RTF cold %.3f warm %.3f  "
      "peak RSS %5.1f MiB  WER %5.1f %% (%zu/%zu words)\n",
      word.c_str(), ready_wall_ms, (*ready)["metrics"].value("load_ms", 0.0),
      first_ms / 1000.0 / first_audio_s, warm_ms / 1000.0 / audio_s, peak,
      100.0 * static_cast<double>(errors) / static_cast<double>(ref_words), errors, ref_words);
}

// One speech detector as the worker runs it: a fresh stream per recording, one
// probability per 32 ms frame. A ggml file is Silero, anything else our WebRTC settings.
using FrameScorer = std::function<double(std::span<const std::int16_t>)>;

std::expected<FrameScorer, std::string> new_stream(const std::string& path) {
  if (vocette::has_ggml_magic(path)) {
    auto d = vocette::reference::SileroDetector::load(path);
    if (!d) return std::unexpected(d.error());
    auto shared = std::make_shared<vocette::reference::SileroDetector>(std::move(*d));
    return [shared](std::span<const std::int16_t> f) { return shared->probability(f).value_or(0.0); };
  }
  auto settings = vocette::reference::load_speech_detection_settings(path);
  if (!settings) return std::unexpected(settings.error());
  auto scorer = vocette::reference::SpeechScorer::create(*settings);
  if (!scorer) return std::unexpected(scorer.error());
  auto shared = std::make_shared<vocette::reference::SpeechScorer>(std::move(*scorer));
  return [shared](std::span<const std::int16_t> f) { return shared->score(f); };
}

struct Detector {
  std::string name;  // "silero", "webrtc"
  std::string path;
};

// Frames of the recordings are labelled speech two ways: by their own energy (within 20 dB
// of the recording's loudest frame: pauses between words count as quiet), and by the
// recording's speech extent (test::speech_extent: from the first to the last loud piece,
// pauses included, as an utterance is cut; the frames across its edges are not judged).
// The detector hears them clean and with white noise 10 dB below the speech power. Then noise alone, of every kind at -50, -40 and -30 dBFS: every
// frame called speech there is a false trigger.
void bench_speech_detection(const std::vector<Recording>& recordings, const Detector& detector) {
  constexpr std::size_t kFrame = 512;
  if (auto probe = new_stream(detector.path); !probe) {
    std::printf("%-7s speech detection: %s\n", detector.name.c_str(), probe.error().c_str());
    return;
  }
  double in_process_us = 0;
  std::size_t timed = 0;
  for (const double snr : {std::numeric_limits<double>::infinity(), 10.0}) {
    std::mt19937 random(1);
    std::size_t frames = 0, right = 0, speech = 0, missed = 0, quiet = 0, false_speech = 0;
    std::size_t x_frames = 0, x_right = 0, x_speech = 0, x_missed = 0, x_quiet = 0, x_false = 0;
    for (const auto& r : recordings) {
      auto scorer = *new_stream(detector.path);
      const auto extent = vocette::test::speech_extent(r.samples);
      double power = 0, loud = 0;
      std::vector<double> rms;
      for (std::size_t at = 0; at + kFrame <= r.samples.size(); at += kFrame) {
        double sum = 0;
        for (std::size_t i = at; i < at + kFrame; ++i) sum += double(r.samples[i]) * r.samples[i];
        rms.push_back(std::sqrt(sum / kFrame));
        loud = std::max(loud, rms.back());
      }
      const double threshold = loud / 10.0;
      std::size_t n_speech = 0;
      for (double v : rms) {
        if (v >= threshold) {
          power += v * v;
          ++n_speech;
        }
      }
      const double sigma = std::isinf(snr) ? 0.0
          : std::sqrt(power / static_cast<double>(std::max<std::size_t>(n_speech, 1)) /
                      std::pow(10.0, snr / 10.0));
      std::normal_distribution<double> noise(0.0, std::max(sigma, 1e-9));
      for (std::size_t f = 0; f < rms.size(); ++f) {
        std::vector<std::int16_t> frame(kFrame);
        for (std::size_t i = 0; i < kFrame; ++i) {
          const double n = sigma > 0 ? noise(random) : 0.0;
          frame[i] = static_cast<std::int16_t>(
              std::clamp(r.samples[f * kFrame + i] + n, -32768.0, 32767.0));
        }
        const auto t = Clock::now();
        const bool said = scorer(frame) >= 0.5;
        in_process_us += ms_since(t) * 1000.0;
        ++timed;
        const bool is_speech = rms[f] >= threshold;
        ++frames;
        right += said == is_speech;
        speech += is_speech;
        missed += is_speech && !said;
        quiet += !is_speech;
        false_speech += !is_speech && said;
        const std::size_t begin = f * kFrame, end = begin + kFrame;
        const bool inside = begin >= extent.start && end <= extent.end;
        const bool outside = end <= extent.start || begin >= extent.end;
        if (inside || outside) {
          ++x_frames;
          x_right += said == inside;
          x_speech += inside;
          x_missed += inside && !said;
          x_quiet += outside;
          x_false += outside && said;
        }
      }
    }
    std::printf(
        "%-7s %-9s by energy: frame accuracy %.3f of %zu frames; speech frames missed %5.1f %% "
        "of %zu; quiet frames called speech %5.1f %% of %zu\n",
        detector.name.c_str(), std::isinf(snr) ? "clean" : "10 dB SNR",
        static_cast<double>(right) / static_cast<double>(frames), frames,
        100.0 * static_cast<double>(missed) / static_cast<double>(std::max<std::size_t>(speech, 1)),
        speech,
        100.0 * static_cast<double>(false_speech) /
            static_cast<double>(std::max<std::size_t>(quiet, 1)),
        quiet);
    const auto share = [](std::size_t a, std::size_t b) {
      return static_cast<double>(a) / static_cast<double>(std::max<std::size_t>(b, 1));
    };
    std::printf(
        "%-7s %-9s by extent: frame accuracy %.3f of %zu frames; speech frames missed %5.1f %% "
        "of %zu; frames outside the speech called speech %5.1f %% of %zu\n",
        detector.name.c_str(), std::isinf(snr) ? "clean" : "10 dB SNR", share(x_right, x_frames),
        x_frames, 100.0 * share(x_missed, x_speech), x_speech, 100.0 * share(x_false, x_quiet),
        x_quiet);
  }

  std::printf("%-7s noise alone, share of frames called speech:", detector.name.c_str());
  for (const char* kind : vocette::test::kNoiseKinds) {
    std::printf("  %s", kind);
    for (const double dbfs : {-50.0, -40.0, -30.0}) {
      const auto noise = vocette::test::make_noise(kind, 32768.0 * std::pow(10.0, dbfs / 20.0));
      auto scorer = *new_stream(detector.path);
      std::size_t n = 0, said = 0;
      for (std::size_t at = 0; at + kFrame <= noise.size(); at += kFrame, ++n) {
        said += scorer(std::span(noise).subspan(at, kFrame)) >= 0.5;
      }
      std::printf(" %.0f%%", 100.0 * static_cast<double>(said) / static_cast<double>(n));
    }
  }
  std::printf("   (each at -50/-40/-30 dBFS)\n");

  // The same frames through the worker process: what the capture thread waits for.
  auto worker = vocette::spawn_worker(REFERENCE_WORKER_PATH, {"--vad", detector.path}, 1s);
  double round_trip_us = 0;
  std::size_t trips = 0;
  if (worker && vocette::exchange(*worker, {}, vocette::CancelFlag())) {
    for (const auto& r : recordings) {
      for (std::size_t at = 0; at + kFrame <= r.samples.size(); at += kFrame) {
        const auto request =
            vocette::frame_request(bytes_of(std::span(r.samples).subspan(at, kFrame)));
        const auto t = Clock::now();
        if (!vocette::exchange(*worker, request, vocette::CancelFlag())) break;
        round_trip_us += ms_since(t) * 1000.0;
        ++trips;
      }
    }
  }
  std::printf("%-7s cost: %.1f us per frame in process, %.1f us per round trip to the worker\n",
              detector.name.c_str(), in_process_us / static_cast<double>(std::max<std::size_t>(timed, 1)),
              trips ? round_trip_us / static_cast<double>(trips) : 0.0);
}

// The end of speech as the segmenter sees it: the end of the last 32 ms frame judged
// speech, against the end of the last 10 ms piece 20 dB above the recording's noise (its
// tenth percentile) and within 40 dB of its loudest, on the demo's recordings (human and
// flite speech, apart by how clean they are). Negative: the detector let go before the
// speech ended.
void bench_speech_end(const Detector& detector) {
#ifndef HAVE_DEMO_CORPUS
  std::printf("speech end: not measured (built without the demo)\n");
  (void)detector;
#else
  vocette::test::ScratchDir dir("vocette-bench-corpus");
  auto corpus = vocette::demo::make_corpus(dir.path());
  auto probe = new_stream(detector.path);
  if (!probe || !corpus) {
    std::printf("speech end: not measured (%s)\n",
                !probe ? probe.error().c_str() : corpus.error().c_str());
    return;
  }
  constexpr std::size_t kFrame = 512;
  std::map<std::string, std::vector<double>> lags;  // by source: "human", "flite"
  // The lag were the decision made at a lower threshold: how the probability falls.
  constexpr double kLowerThresholds[] = {0.3, 0.15};
  std::vector<double> lower_lags[std::size(kLowerThresholds)];
  int splits = 0;
  for (const auto& r : *corpus) {
    auto pcm = vocette::demo::read_pcm(r.wav);
    if (!pcm) continue;
    std::vector<std::int16_t> samples(pcm->size() / 2);
    std::memcpy(samples.data(), pcm->data(), samples.size() * 2);
    const auto extent = vocette::test::speech_extent(samples);
    // Silence after the recording, as the microphone goes on after the speaker stops.
    samples.resize(samples.size() + 16'000, 0);
    auto scorer = *new_stream(detector.path);
    std::size_t last_speech_end = 0;
    std::size_t last_above[std::size(kLowerThresholds)] = {};
    std::size_t longest_pause = 0;  // frames of non-speech between speech frames
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
      const double p = scorer(std::span(samples).subspan(at, kFrame));
      for (std::size_t t = 0; t < std::size(kLowerThresholds); ++t) {
        if (p >= kLowerThresholds[t]) last_above[t] = at + kFrame;
      }
      if (p < 0.5) continue;
      if (last_speech_end > 0)
        longest_pause = std::max(longest_pause, (at + kFrame - last_speech_end) / kFrame - 1);
      last_speech_end = at + kFrame;
    }
    // The segmenter ends an utterance after 0.8 s (25 frames) below the threshold.
    splits += longest_pause >= 25;
    const double lag =
        (static_cast<double>(last_speech_end) - static_cast<double>(extent.end)) / 16.0;
    // Speech 35 dB over the noise is clean; the audiobook excerpts (64 kbit/s MP3, 27 to
    // 34 dB) are not.
    const double snr_db = 20.0 * std::log10(extent.loudest_rms / std::max(extent.noise_rms, 1.0));
    lags[r.source + (snr_db >= 35.0 ? ", clean" : ", noisy")].push_back(lag);
    lags["all"].push_back(lag);
    for (std::size_t t = 0; t < std::size(kLowerThresholds); ++t) {
      lower_lags[t].push_back(
          (static_cast<double>(last_above[t]) - static_cast<double>(extent.end)) / 16.0);
    }
  }
  for (auto& [source, values] : lags) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
      return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
    };
    std::printf(
        "%-7s speech end, %-12s: lets go %4.0f ms after the speech ends (median of %zu "
        "recordings; min %.0f, 90th percentile %.0f, max %.0f ms)\n",
        detector.name.c_str(), source.c_str(), at(0.5), values.size(), values.front(), at(0.9),
        values.back());
  }
  for (std::size_t t = 0; t < std::size(kLowerThresholds); ++t) {
    auto& values = lower_lags[t];
    std::sort(values.begin(), values.end());
    std::printf("%-7s speech end at a threshold of %.2f in place of 0.5: median %.0f ms, max %.0f ms\n",
                detector.name.c_str(), kLowerThresholds[t], values[values.size() / 2],
                values.back());
  }
  std::printf("%-7s speech end: %d recordings would be cut in two by a pause of 0.8 s\n",
              detector.name.c_str(), splits);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  vocette::ignore_sigpipe();
  std::vector<Detector> detectors{
      {"silero", std::string(REFERENCE_MODEL_DIR) + "/ggml-silero-v6.2.0.bin"},
      {"webrtc", std::string(REFERENCE_MODEL_DIR) + "/webrtc-speech-detection.bin"}};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--detector") == 0) detectors = {{"given", argv[i + 1]}};
  }
  const auto recordings = load_recordings(argc, argv);
  double seconds = 0;
  std::size_t words = 0;
  for (const auto& r : recordings) {
    seconds += static_cast<double>(r.samples.size()) / 16'000.0;
    words += r.words.size();
  }
  std::printf("%zu recordings, %.1f s, %zu words\n", recordings.size(), seconds, words);
  bool detection_only = false;
  for (int i = 1; i < argc; ++i) detection_only |= std::strcmp(argv[i], "--detection-only") == 0;
  if (!detection_only) {
    for (const char* word : {"tiny", "base", "small"}) bench_model(word, recordings);
  }
  for (const auto& d : detectors) bench_speech_detection(recordings, d);
  for (const auto& d : detectors) bench_speech_end(d);
}
