// The text path every final result takes: cleanup, then the voice-command check.
#include <benchmark/benchmark.h>

#include <string>

#include "text/transcript_text.h"

namespace {

// 200 characters of typical recognizer output, with one annotation and a blank run.
const std::string kSentence =
    " And so, my fellow listeners, ask not what the service can do for you [BLANK_AUDIO] ask what "
    "you can do for the service.  We chose to dictate this decade, not because it is easy, but as "
    "it is hard.   ";

void BM_CleanTranscript(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vocette::clean_transcript(kSentence));
  state.SetLabel(std::to_string(kSentence.size()) + " bytes");
}
BENCHMARK(BM_CleanTranscript);

void BM_CleanAndApplyVoiceCommand(benchmark::State& state) {
  for (auto _ : state) {
    std::string cleaned = vocette::clean_transcript(kSentence);
    benchmark::DoNotOptimize(vocette::apply_voice_command(cleaned, true));
  }
}
BENCHMARK(BM_CleanAndApplyVoiceCommand);

void BM_ApplyVoiceCommandOnCommand(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(vocette::apply_voice_command("  New Paragraph!  ", true));
}
BENCHMARK(BM_ApplyVoiceCommandOnCommand);

void BM_StripPunctuation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vocette::strip_punctuation(kSentence));
}
BENCHMARK(BM_StripPunctuation);

}  // namespace
