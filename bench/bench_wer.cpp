// SPDX-License-Identifier: GPL-3.0-or-later
// Word error rate of the same recordings decoded directly by the installed recognition
// worker and dictated through the whole daemon (virtual microphone, WebRTC processing,
// speech detection, segmenter), so what the daemon path loses shows up as the difference.
// Direct decoding is also averaged over ten sub-frame alignments (see below), which is the
// fair figure to hold the daemon path against. Prints both per recording and in total.
//
// usage: bench_wer --prefix DIR [--model tiny|base|small] [--set KEY=GVARIANT]...
//                  [--detector FILE]...
// --set changes a setting of the daemon path, e.g. --set noise-reduction=false, to see
// where a loss comes from. The daemon path runs with the installed speech-detection model,
// then once more with each --detector FILE put in its place (the prefix's own file is put
// back afterwards; the prefix must be writable, as scripts/demo's is).
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ggml_model.h"
#include "corpus.h"
#include "daemon_path.h"
#include "paths.h"
#include "scratch_dir.h"
#include "word_error_rate.h"
#include "worker_client/recognizer.h"

namespace fs = std::filesystem;
using namespace vocette;
using demo::WordErrors;

namespace {

struct Totals {
  WordErrors human, flite;
  WordErrors all() const {
    WordErrors a = human;
    a += flite;
    return a;
  }
  void add(const demo::Recording& r, const WordErrors& e) {
    (r.source == "human" ? human : flite) += e;
  }
};

// pocketsphinx's result moves with where the 10 ms analysis frames fall: a cut a few
// samples earlier or later changes words of a marginal recording. The daemon cuts at
// wherever its buffers and frames fall, so direct decoding is measured at every tenth of
// a frame (0, 16, ..., 144 samples of silence before the speech) and averaged.
constexpr int kAlignments = 10;
constexpr std::size_t kAlignmentStep = 16;  // samples

struct DirectResult {
  std::vector<std::string> heard;          // at offset 0
  std::vector<WordErrors> aligned_errors;  // summed over the alignments
};

// The worker as the daemon runs it, warmed up with the installed English benchmark
// recording first, as the daemon does before a dictation.
std::expected<DirectResult, std::string> decode_directly(
    const fs::path& prefix, const std::string& model, const std::vector<demo::Recording>& corpus) {
  RecognizerConfig config{
      .model_path =
          (prefix / "share/brenvik-whisper-framework/models" / ("ggml-" + model + ".bin")).string(),
      .language = "en",
      .backend = "cpu",
      .threads = 4,
  };
  auto recognizer = build_recognizer(config, (prefix / "libexec/brenvik-whisper-worker").string());
  if (!recognizer) return std::unexpected(recognizer.error().text());
  CancelFlag cancel;
  auto warm = demo::read_pcm(prefix / "share/brenvik-whisper-framework/benchmark/en-short.wav");
  if (!warm) return std::unexpected(warm.error());
  if (auto r = recognizer->recognize(*warm, cancel); !r) return std::unexpected(r.error().text());
  DirectResult out;
  for (const auto& recording : corpus) {
    auto pcm = demo::read_pcm(recording.wav);
    if (!pcm) return std::unexpected(pcm.error());
    WordErrors summed;
    for (int a = 0; a < kAlignments; ++a) {
      std::vector<std::uint8_t> shifted(a * kAlignmentStep * 2, 0);
      shifted.insert(shifted.end(), pcm->begin(), pcm->end());
      auto text = recognizer->recognize(shifted, cancel);
      if (!text) return std::unexpected(recording.name + ": " + text.error().text());
      if (a == 0) out.heard.push_back(*text);
      summed += demo::word_errors(recording.words, *text);
    }
    out.aligned_errors.push_back(summed);
  }
  return out;
}

// Another speech-detection file at the prefix's fixed detection-model path, for as long
// as it lives.
class DetectorSwap {
 public:
  DetectorSwap(const fs::path& installed, const fs::path& replacement)
      : installed_(installed), saved_(installed.string() + ".bench-wer-saved") {
    std::error_code ec;
    fs::rename(installed_, saved_, ec);
    if (ec) {
      error_ = "cannot move " + installed_.string() + " aside: " + ec.message();
      return;
    }
    fs::copy_file(replacement, installed_, ec);
    if (ec) error_ = "cannot put " + replacement.string() + " in its place: " + ec.message();
  }
  ~DetectorSwap() {
    std::error_code ec;
    if (fs::exists(saved_, ec)) fs::rename(saved_, installed_, ec);
  }
  DetectorSwap(const DetectorSwap&) = delete;
  DetectorSwap& operator=(const DetectorSwap&) = delete;
  const std::string& error() const { return error_; }

 private:
  fs::path installed_, saved_;
  std::string error_;
};

std::string detector_name(const fs::path& file) {
  return has_ggml_magic(file.string()) ? "Silero (" + file.filename().string() + ")"
                                       : "WebRTC settings (" + file.filename().string() + ")";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path prefix;
  std::string model = "base";
  std::vector<std::pair<std::string, std::string>> extra_settings;
  std::vector<fs::path> detectors;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--prefix" && i + 1 < argc) {
      prefix = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--set" && i + 1 < argc &&
               std::string(argv[i + 1]).find('=') != std::string::npos) {
      const std::string kv = argv[++i];
      extra_settings.emplace_back(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    } else if (arg == "--detector" && i + 1 < argc) {
      detectors.push_back(fs::absolute(argv[++i]));
    } else if (arg.starts_with("--benchmark_")) {
      // scripts/bench passes Google Benchmark's options to every bench program.
    } else {
      std::fprintf(
          stderr,
          "usage: bench_wer --prefix DIR [--model tiny|base|small] [--set KEY=VALUE]... "
          "[--detector FILE]...\n");
      return 2;
    }
  }
  if (prefix.empty()) {
    std::fprintf(stderr,
                 "bench_wer needs --prefix (an install made by scripts/demo --install-only)\n");
    return 2;
  }
  test::ScratchDir scratch("vocette-bench-wer");
  auto corpus = demo::make_corpus(scratch.path() / "recordings");
  if (!corpus) {
    std::fprintf(stderr, "%s\n", corpus.error().c_str());
    return 1;
  }
  auto direct = decode_directly(prefix, model, *corpus);
  if (!direct) {
    std::fprintf(stderr, "direct decoding failed: %s\n", direct.error().c_str());
    return 1;
  }
  const fs::path installed = prefix / "share/brenvik-whisper-framework/models/ggml-silero-v6.2.0.bin";
  std::vector<fs::path> runs{fs::path()};
  runs.insert(runs.end(), detectors.begin(), detectors.end());
  for (const auto& replacement : runs) {
    std::optional<DetectorSwap> swap;
    if (!replacement.empty()) {
      swap.emplace(installed, replacement);
      if (!swap->error().empty()) {
        std::fprintf(stderr, "%s\n", swap->error().c_str());
        return 1;
      }
    }
    std::printf("\n== speech detection: %s\n", detector_name(installed).c_str());
    demo::DaemonPathOptions options{
        .prefix = prefix,
        .settings = {{"model", "'" + model + "'"}},
        .on_dictate_line = {},
        .on_spoken = {},
        .on_heard = {},
    };
    options.settings.insert(options.settings.end(), extra_settings.begin(), extra_settings.end());
    auto daemon = demo::dictate_through_daemon(*corpus, options);
    if (!daemon) {
      std::fprintf(stderr, "daemon path failed: %s\n", daemon.error().c_str());
      return 1;
    }

    Totals direct_total, aligned_total, daemon_total;
    int split = 0, lost = 0;
    std::printf("model %s, %zu recordings\n", model.c_str(), corpus->size());
    std::printf("%-14s %6s %6s %5s  %s\n", "recording", "direct", "daemon", "utts",
                "daemon heard / direct heard");
    for (std::size_t i = 0; i < corpus->size(); ++i) {
      const auto& r = (*corpus)[i];
      const WordErrors d = demo::word_errors(r.words, direct->heard[i]);
      aligned_total.add(r, direct->aligned_errors[i]);
      const WordErrors p = demo::word_errors(r.words, daemon->heard[i]);
      direct_total.add(r, d);
      daemon_total.add(r, p);
      if (daemon->utterances[i] > 1) ++split;
      if (daemon->utterances[i] == 0) ++lost;
      std::printf("%-14s %6zu %6zu %5d  %s\n%-14s %6s %6s %5s  %s\n", r.name.c_str(), d.errors,
                  p.errors, daemon->utterances[i], daemon->heard[i].c_str(), "", "", "", "",
                  direct->heard[i].c_str());
    }
    auto line = [](const char* what, const WordErrors& d, const WordErrors& a, const WordErrors& p) {
      std::printf(
          "%-16s direct %5.1f %%  direct, %d alignments %5.1f %%  daemon %5.1f %%  "
          "loss %+5.1f points  (%zu words)\n",
          what, d.rate(), kAlignments, a.rate(), p.rate(), p.rate() - a.rate(), d.words);
    };
    std::printf("\n");
    line("human speakers", direct_total.human, aligned_total.human, daemon_total.human);
    line("flite voices", direct_total.flite, aligned_total.flite, daemon_total.flite);
    line("all", direct_total.all(), aligned_total.all(), daemon_total.all());
    std::printf("recordings split into several utterances: %d; with no transcript: %d\n", split,
                lost);
  }
  return 0;
}
