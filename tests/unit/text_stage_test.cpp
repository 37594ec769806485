// SPDX-License-Identifier: GPL-3.0-or-later
// The text stage in order (cleanup, script conversion, punctuation, voice commands), and
// what it does when the script cannot be converted: real OpenCC where it is installed,
// library names that do not exist for an OpenCC that is not, and the fake for a
// converter that fails.
#include "text/text_stage.h"

#include <gtest/gtest.h>

#include <string>

#ifndef FAKE_OPENCC_WITHOUT_CONVERT
#error "the build passes the fake OpenCC library paths"
#endif

namespace vocette {
namespace {

constexpr const char* kMissing[] = {"libopencc-absent.so.9"};
constexpr const char* kNoConvert[] = {FAKE_OPENCC_WITHOUT_CONVERT};
const std::string kNotInstalled = std::string(kScriptNotConverted) + " (OpenCC is not installed)";

TEST(TextStageTest, StepsRunInOrder) {
  struct Row {
    const char* raw;
    const char* language;
    TextOptions options;
    bool final;
    const char* text;
    bool stop;
  };
  const Row rows[] = {
      // Cleanup comes first, so an annotation cannot hide a command.
      {" [music] Comma. ", "en", {.voice_commands = true}, true, ",", false},
      // Removed marks leave no doubled or trailing blank.
      {"Hello , world .", "en", {.punctuation = false}, true, "Hello world", false},
      {"Bonjour !", "fr", {.punctuation = false}, false, "Bonjour", false},
      // The command is matched after the punctuation went, and its own mark stays.
      {"Question mark?", "en", {.punctuation = false, .voice_commands = true}, true, "?", false},
      {"Stop dictation.", "en", {.voice_commands = true}, true, "", true},
      // Partials never run commands.
      {"Stop dictation.", "en", {.voice_commands = true}, false, "Stop dictation.", false},
      {"comma", "en", {.voice_commands = false}, true, "comma", false},
      {"  [BLANK_AUDIO]  ", "en", {.voice_commands = true}, true, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    const PreparedText out = TextStage().prepare(row.raw, row.language, row.options, row.final);
    EXPECT_EQ(out.text, row.text);
    EXPECT_EQ(out.stop, row.stop);
    EXPECT_EQ(out.notice, "");
  }
}

TEST(TextStageTest, ChineseScriptIsConvertedBeforeCommandsAndPunctuation) {
  TextStage probe;
  if (probe.prepare("简体", "zh-TW", {}, true).text != "簡體")
    GTEST_SKIP() << "OpenCC is not installed";
  TextStage stage;
  EXPECT_EQ(stage.prepare("简体中文", "zh-TW", {}, true).text, "簡體中文");
  // Converted first: the simplified spoken form becomes the traditional one, which is
  // a command too.
  EXPECT_EQ(stage.prepare("问号。", "zh-TW", {.voice_commands = true}, true).text, "？");
  EXPECT_EQ(stage.prepare("你好，世界。", "zh-TW", {.punctuation = false}, false).text, "你好世界");
  // Another setting asks for the other script.
  EXPECT_EQ(stage.prepare("這個問題", "zh-CN", {}, true).text, "这个问题");
}

// The text is typed as recognised and the user is told once, with the next final; a
// fresh start (the recognizer released) tries OpenCC again and tells again.
TEST(TextStageTest, UnconvertibleScriptKeepsTheTextAndIsToldOnce) {
  struct Row {
    const char* name;
    std::span<const char* const> libraries;
    std::string notice;
  };
  const Row rows[] = {
      {"no OpenCC", kMissing, kNotInstalled},
      {"no conversion function", kNoConvert,
       std::string(kScriptNotConverted) + " (OpenCC ABI is unavailable)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextStage stage(row.libraries);
    const PreparedText partial = stage.prepare("简体中文", "zh-TW", {}, false);
    EXPECT_EQ(partial.text, "简体中文");
    EXPECT_EQ(partial.notice, "");
    const PreparedText first = stage.prepare("简体中文", "zh-TW", {}, true);
    EXPECT_EQ(first.text, "简体中文");
    EXPECT_EQ(first.notice, row.notice);
    const PreparedText second = stage.prepare("问号", "zh-TW", {.voice_commands = true}, true);
    EXPECT_EQ(second.text, "？");
    EXPECT_EQ(second.notice, "");
    stage.release();
    EXPECT_EQ(stage.prepare("简体中文", "zh-TW", {}, true).notice, row.notice);
  }
}

TEST(TextStageTest, OpenCCIsNotNeededForOtherLanguagesOrEmptyText) {
  TextStage stage(kMissing);
  for (const char* language : {"auto", "en", "ja"}) {
    const PreparedText out = stage.prepare("你好", language, {}, true);
    EXPECT_EQ(out.text, "你好");
    EXPECT_EQ(out.notice, "");
  }
  EXPECT_EQ(stage.prepare(" [music] ", "zh-TW", {}, true).notice, "");
}

}  // namespace
}  // namespace vocette
