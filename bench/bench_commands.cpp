// SPDX-License-Identifier: GPL-3.0-or-later
// The text path every final result takes (the text stage: cleanup, script conversion,
// punctuation, voice command), and its steps alone.
#include <benchmark/benchmark.h>

#include <string>

#include "text/text_stage.h"
#include "text/transcript_text.h"

namespace {

// 200 characters of typical recognizer output, with one annotation and a blank run.
const std::string kSentence =
    " And so, my fellow listeners, ask not what the service can do for you [BLANK_AUDIO] ask what "
    "you can do for the service.  We chose to dictate this decade, not because it is easy, but as "
    "it is hard.   ";

void BM_CleanTranscript(benchmark::State& state) {
  // DoNotOptimize makes each result count as used, so the compiler cannot drop the call being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(vocette::clean_transcript(kSentence));
  state.SetLabel(std::to_string(kSentence.size()) + " bytes");
}
BENCHMARK(BM_CleanTranscript);

// A final with voice commands on, in a language that needs no script conversion.
void BM_TextStageFinal(benchmark::State& state) {
  vocette::TextStage stage;
  for (auto _ : state)
    benchmark::DoNotOptimize(stage.prepare(kSentence, "en", {.voice_commands = true}, true));
}
BENCHMARK(BM_TextStageFinal);

void BM_TextStageOnACommand(benchmark::State& state) {
  vocette::TextStage stage;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        stage.prepare("  New Paragraph!  ", "en", {.voice_commands = true}, true));
}
BENCHMARK(BM_TextStageOnACommand);

// Takes the raw sentence rather than cleaned text, so its time compares with BM_CleanTranscript on
// the same bytes.
void BM_StripPunctuation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vocette::strip_punctuation(kSentence));
}
BENCHMARK(BM_StripPunctuation);

}  // namespace
