// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-demo: dictates real recordings through the installed daemon and shows what was
// spoken beside what came back, then the word error rate. vocette-dictate's own lines
// (states, transcripts, its latency table) are shown indented as they arrive.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corpus.h"
#include "daemon_path.h"
#include "latency_report.h"
#include "scratch_dir.h"
#include "word_error_rate.h"

namespace {

using vocette::demo::DictateStream;
using vocette::demo::Recording;
using vocette::demo::WordErrors;

// Measured with the reference worker ("base") through the daemon: about 19 % over the
// whole corpus (27 % human, 9 % flite); the bound leaves room for run-to-run variation
// without letting a broken path (clipped or lost utterances) through.
constexpr double kDefaultMaxWordErrorRate = 30.0;

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was wrong. The bound is printed from the constant, so text and default cannot drift
// apart.
void usage(FILE* to) {
  std::fprintf(to,
               "usage: vocette-demo --prefix DIR [--check] [--max-wer PERCENT]\n"
               "Dictates recordings through the Vocette installed in DIR, on a private bus\n"
               "with a headless PipeWire. --check exits with status 1 when the word error\n"
               "rate exceeds the bound (%.0f %% unless --max-wer says otherwise).\n",
               kDefaultMaxWordErrorRate);
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a failed run, a failed vocette-dictate or, with
// --check, a rate above the bound, and 0 anything else.
int main(int argc, char** argv) {
  std::filesystem::path prefix;
  bool check = false;
  double max_wer = kDefaultMaxWordErrorRate;
  // An option that needs a value matches only when another argument follows it, so a trailing
  // "--prefix" falls through to the usage text and status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--prefix" && i + 1 < argc) {
      prefix = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--max-wer" && i + 1 < argc) {
      // Reads a point as the decimal separator whatever the locale, so "12.5" means the same
      // everywhere.
      max_wer = g_ascii_strtod(argv[++i], nullptr);
    } else if (arg == "--help") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (prefix.empty()) {
    usage(stderr);
    return 2;
  }
  // Line buffering even into a pipe or file, so that each line shows as it arrives and keeps its
  // place among the messages on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Stays in scope until main returns, because the recordings are made below it and are needed
  // throughout the dictation.
  vocette::test::ScratchDir scratch("vocette-demo");
  if (!scratch.made()) {
    std::fprintf(stderr, "Cannot make a scratch directory: %s\n", scratch.error().c_str());
    return 1;
  }
  auto corpus = vocette::demo::make_corpus(scratch.path() / "recordings");
  if (!corpus) {
    std::fprintf(stderr, "Cannot prepare the recordings: %s\n", corpus.error().c_str());
    return 1;
  }

  std::printf(
      "Dictating %zu recordings through vocette-daemon (installed in %s),\n"
      "on a private bus with a headless PipeWire and a virtual microphone.\n"
      "vocette-dictate drives the dictation; its own lines are marked with │.\n\n",
      corpus->size(), prefix.c_str());
  std::size_t index = 0;
  // The callbacks below capture these by reference and fill them while dictate_through_daemon
  // runs; they are read only after it has returned.
  WordErrors human, flite;
  // vocette-dictate's transcripts are shown as "heard"; of its standard output only the
  // latency table at the end is shown.
  bool table_started = false;
  vocette::demo::DaemonPathOptions options{
      .prefix = prefix,
      .settings = {},
      .on_dictate_line =
          [&](const std::string& line, DictateStream stream) {
            // Messages always pass. Output lines are dropped until one equals a title from
            // latency_report.h exactly; that line and all later ones are printed, so a change of
            // either title must reach both programs.
            if (stream == DictateStream::Output && !table_started) {
              table_started =
                  line == vocette::dictate::kLatencyTitle || line == vocette::dictate::kNoLatency;
              if (!table_started) return;
              std::printf("\n");
            }
            std::printf("    │ %s\n", line.c_str());
          },
      .on_spoken =
          [&](const Recording& r) {
            std::printf("\n[%2zu/%zu] %s (%s)\n        spoken: %s\n", ++index, corpus->size(),
                        r.name.c_str(), r.source == "human" ? "human speaker" : "flite voice",
                        r.words.c_str());
          },
      .on_heard =
          [&](const Recording& r, const std::string& heard) {
            // Errors and words are summed per group rather than averaging rates, so long
            // recordings weigh more: 2 wrong of 10 and 1 wrong of 40 make 3 of 50, or 6 %.
            const WordErrors e = vocette::demo::word_errors(r.words, heard);
            (r.source == "human" ? human : flite) += e;
            std::printf("        heard:  %s   [%zu of %zu words wrong]\n",
                        heard.empty() ? "(nothing)" : heard.c_str(), e.errors, e.words);
          },
  };
  auto result = vocette::demo::dictate_through_daemon(*corpus, options);
  if (!result) {
    std::fprintf(stderr, "\n%s: %s\n", check ? "Check failed" : "The demo failed",
                 result.error().c_str());
    return 1;
  }
  WordErrors all = human;
  all += flite;
  std::printf(
      "\nWord error rate: %.1f %% overall (%zu errors in %zu words); "
      "human speakers %.1f %%, flite voices %.1f %%.\n",
      all.rate(), all.errors, all.words, human.rate(), flite.rate());
  // A bad exit status fails the run even without --check, but only after the rates have been
  // printed.
  if (result->dictate_status != 0) {
    std::fprintf(stderr, "%svocette-dictate ended with status %d.\n", check ? "Check failed: " : "",
                 result->dictate_status);
    return 1;
  }
  // Only a rate strictly above the bound fails, so exactly 30.0 passes the default. Without
  // --check the rate never affects the exit status.
  if (check && all.rate() > max_wer) {
    std::fprintf(stderr,
                 "Check failed: the word error rate %.1f %% exceeds the bound of %.1f %%.\n",
                 all.rate(), max_wer);
    return 1;
  }
  if (check)
    std::printf("Check passed: the word error rate %.1f %% is within the bound of %.1f %%.\n",
                all.rate(), max_wer);
  return 0;
}
