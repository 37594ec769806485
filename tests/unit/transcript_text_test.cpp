// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/transcript_text.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "raii.h"
#include "scratch_dir.h"
#include "text/text_stage.h"

namespace vocette {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class CleanTranscript : public testing::TestWithParam<TextCase> {};

TEST_P(CleanTranscript, Cleans) {
  EXPECT_EQ(clean_transcript(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTranscript,
    testing::Values(
        TextCase{"Hello [BLANK_AUDIO] world", "Hello world"}, TextCase{"[Music]", ""},
        TextCase{"(applause)Thanks", "Thanks"},
        // Brackets need not pair up; every spelling of blank audio counts.
        TextCase{"[blank-audio)", ""}, TextCase{"a (blank audio] b", "a b"},
        TextCase{"(INAUDIBLE) ok [Silence]", "ok"}, TextCase{"a  [music][applause]  b", "a b"},
        // Blanks inside the brackets, other words, and open brackets are not annotations.
        TextCase{"[ music ]", "[ music ]"}, TextCase{"[laughter]", "[laughter]"},
        TextCase{"[music", "[music"}, TextCase{"[blankaudio]", "[blankaudio]"},
        // Case folds by Unicode rules: long s folds to s, the Kelvin sign to k.
        TextCase{"[\u017Filence]", ""}, TextCase{"x [blan\u212A_audio] y", "x y"},
        TextCase{"[M\u00DCSIC]", "[M\u00DCSIC]"},
        // Blank runs fold, line breaks stay unless they touch an annotation.
        TextCase{"a\t\tb", "a b"}, TextCase{"a \t b", "a b"}, TextCase{"a\n\nb", "a\n\nb"},
        TextCase{"one\n  two", "one\n two"}, TextCase{"a\u00A0\u00A0b", "a\u00A0\u00A0b"},
        TextCase{"a\r\n[music]\r\nb", "a b"}, TextCase{"  x  ", "x"}, TextCase{"", ""},
        TextCase{" \t\n ", ""},
        // Unicode whitespace at the ends and around annotations, including NEL, VT,
        // no-break and ideographic space; U+180E is no longer whitespace.
        TextCase{"\u3000x\u00A0\u2029", "x"}, TextCase{"\u0085\vx\f\u202F", "x"},
        TextCase{"x\u2003[SILENCE]\u205F\u1680y", "x y"}, TextCase{"a\u180E[music]b", "a\u180E b"},
        TextCase{"\u200Bx", "\u200Bx"},
        // Broken UTF-8 does not stop the cleanup.
        TextCase{"a\xFF [music] b", "a\uFFFD b"}));

// A NUL cannot travel in a bus string and would cut the typed text short there.
TEST(CleanTranscriptTest, NulBecomesTheReplacementCharacter) {
  EXPECT_EQ(clean_transcript(std::string("a\0b [music] ", 12)), "a\uFFFDb");
  EXPECT_EQ(
      TextStage().prepare(std::string("comma\0", 6), "auto", {.voice_commands = true}, true).text,
      "comma\uFFFD");
}

TEST(CleanTranscriptTest, FirstUseFromManyThreadsAgrees) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] { r = clean_transcript(" hi [music] there "); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "hi there");
}

class StripPunctuation : public testing::TestWithParam<TextCase> {};

TEST_P(StripPunctuation, Strips) {
  EXPECT_EQ(strip_punctuation(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripPunctuation,
    testing::Values(TextCase{"Hello, world. How are you?", "Hello world How are you"},
                    TextCase{"你好，世界。", "你好世界"}, TextCase{"a;b:c!d", "abcd"},
                    TextCase{"！？；：，。", ""}, TextCase{"", ""},
                    // Kept: apostrophes, quotes, hyphens, the ellipsis character and
                    // look-alikes such as the ideographic comma or small comma.
                    TextCase{"It's \"fine\" - well\u2026", "It's \"fine\" - well\u2026"},
                    TextCase{"\u3001\uFE50\u00BF\uFF0E", "\u3001\uFE50\u00BF\uFF0E"},
                    // Characters sharing a lead byte with the fullwidth marks stay.
                    TextCase{"\uFF0D\u3003", "\uFF0D\u3003"}));

struct CommandCase {
  const char* input;
  bool voice_commands;
  const char* text;
  bool stop;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" commands " << (c.voice_commands ? "on" : "off");
}

class ApplyVoiceCommand : public testing::TestWithParam<CommandCase> {};

// Through the text stage, which cleans before it looks for a command.
PreparedText final_text(const CommandCase& c) {
  return TextStage().prepare(c.input, "auto", {.voice_commands = c.voice_commands}, true);
}

TEST_P(ApplyVoiceCommand, Applies) {
  const auto& c = GetParam();
  const PreparedText outcome = final_text(c);
  EXPECT_EQ(outcome.text, c.text);
  EXPECT_EQ(outcome.stop, c.stop);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ApplyVoiceCommand,
    testing::Values(CommandCase{"Comma.", true, ",", false},
                    CommandCase{"  New Paragraph!  ", true, "\n\n", false},
                    CommandCase{"\u201CStop dictation.\u201D", true, "", true},
                    CommandCase{"问号", true, "？", false},
                    CommandCase{"Please add a comma", true, "Please add a comma", false},
                    CommandCase{"comma", false, "comma", false},
                    CommandCase{"stop dictation", false, "stop dictation", false},
                    CommandCase{"  Hello [music] there  ", false, "Hello there", false},
                    CommandCase{"", true, "", false},
                    // A Greek capital word ending in sigma matches nothing and keeps its case.
                    CommandCase{"\u039F\u0394\u039F\u03A3", true, "\u039F\u0394\u039F\u03A3",
                                false},
                    // Edge characters are trimmed repeatedly, from both ends; others are not.
                    CommandCase{"...'\"comma\"'...", true, ",", false},
                    CommandCase{"\u2018tab\u2019", true, "\t", false},
                    CommandCase{"「逗号」", true, "「逗号」", false},
                    CommandCase{"-comma-", true, "-comma-", false},
                    CommandCase{"comma comma", true, "comma comma", false},
                    // Cleaning happens first: annotations go, blank runs and tabs fold.
                    CommandCase{"[BLANK_AUDIO] period [music]", true, ".", false},
                    CommandCase{"full\t \tstop", true, ".", false},
                    CommandCase{"new\nline", true, "new\nline", false},
                    // Lower-casing is Unicode: the Kelvin sign becomes k.
                    CommandCase{"EXCLAMATION MAR\u212A", true, "!", false}));

// Every spoken form, as a user might say it.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyVoiceCommand,
    testing::Values(
        CommandCase{"Tab", true, "\t", false}, CommandCase{"comma", true, ",", false},
        CommandCase{"Period.", true, ".", false}, CommandCase{"Full stop.", true, ".", false},
        CommandCase{"Question mark?", true, "?", false},
        CommandCase{"Exclamation mark!", true, "!", false},
        CommandCase{"NEWLINE", true, "\n", false}, CommandCase{"New line.", true, "\n", false},
        CommandCase{"new paragraph", true, "\n\n", false},
        CommandCase{"Stop listening.", true, "", true},
        CommandCase{"stop dictation", true, "", true}, CommandCase{"换行", true, "\n", false},
        CommandCase{"換行。", true, "\n", false}, CommandCase{"新的一行", true, "\n", false},
        CommandCase{"新段落！", true, "\n\n", false}, CommandCase{"逗号", true, "，", false},
        CommandCase{"逗號", true, "，", false}, CommandCase{"句号。", true, "。", false},
        CommandCase{"句號", true, "。", false}, CommandCase{"问号？", true, "？", false},
        CommandCase{"問號", true, "？", false}, CommandCase{"感叹号", true, "！", false},
        CommandCase{"感嘆號", true, "！", false}, CommandCase{"制表符", true, "\t", false},
        CommandCase{"製表符：", true, "\t", false}, CommandCase{"停止听写", true, "", true},
        CommandCase{"停止聽寫；", true, "", true}, CommandCase{"“停止语音输入”", true, "", true},
        CommandCase{"停止語音輸入", true, "", true}));

// GLib lower-cases I to dotless ı in a Turkic locale; a command must not depend on
// the locale the daemon happens to run in. The locale is a renamed copy of C.UTF-8,
// which is enough for GLib to pick its Turkic rules.
TEST(ApplyVoiceCommandTest, IgnoresTheProcessLocale) {
  namespace fs = std::filesystem;
  const test::ScratchDir scratch("vocette-locale");
  ASSERT_TRUE(scratch.made()) << scratch.error();
  const fs::path& dir = scratch.path();
  fs::copy("/usr/lib/locale/C.utf8", dir / "tr_TR.UTF-8", fs::copy_options::recursive);
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  ASSERT_EQ(setenv("LOCPATH", dir.c_str(), 1), 0);
  ASSERT_NE(setlocale(LC_CTYPE, "tr_TR.UTF-8"), nullptr);
  GCharPtr<> probe(g_utf8_strdown("I", -1));
  EXPECT_STREQ(probe.get(), "\u0131") << "GLib no longer follows the locale here";

  for (const CommandCase& c :
       {CommandCase{"NEW LINE", true, "\n", false}, CommandCase{"QUESTION MARK!", true, "?", false},
        CommandCase{"STOP DICTATION", true, "", true},
        CommandCase{"STOP L\u0130STEN\u0130NG", true, "STOP L\u0130STEN\u0130NG", false}}) {
    const PreparedText outcome = final_text(c);
    EXPECT_EQ(outcome.text, c.text) << c.input;
    EXPECT_EQ(outcome.stop, c.stop) << c.input;
  }

  setlocale(LC_CTYPE, saved.c_str());
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace vocette
