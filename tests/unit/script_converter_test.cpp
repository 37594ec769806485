// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/script_converter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#ifndef FAKE_OPENCC_FULL
#error "the build passes the fake OpenCC library paths"
#endif

namespace vocette {
namespace {

// These tests drive the script converter along two paths: against the OpenCC library installed on
// the machine, for real conversions, and against small fake libraries that can be told to fail.
// Opening yields an error, an empty optional for languages that need no conversion, or a converter
// that is then handed to convert_script. The fake-based tests hold their own reference to the
// library, set its modes before opening, read its counters, and call released() last, because that
// call gives up the handle the counters are read through.
constexpr const char* kMissing[] = {"libopencc-absent.so.9", "libopencc-absent.so.10"};

// --- real OpenCC ---------------------------------------------------------------

std::string convert_with(const char* language, const std::string& text) {
  // No library names are passed, so the defaults are searched. The streamed error() is evaluated
  // only when the expectation fails, which is the only time an error exists.
  auto opened = open_script_converter(language);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened || !opened->has_value()) return "<no converter>";
  auto converted = convert_script(**opened, text);
  EXPECT_TRUE(converted.has_value()) << converted.error();
  // Failures come back as marker strings, so the caller's comparison fails with a readable value
  // instead of dereferencing an absent result.
  return converted.value_or("<failed>");
}

TEST(ScriptConverterTest, RealOpenCCConvertsBothWays) {
  EXPECT_EQ(convert_with("zh-TW", "简体中文的软件"), "簡體中文的軟件");
  EXPECT_EQ(convert_with("zh-Hant", "这个问题"), "這個問題");
  EXPECT_EQ(convert_with("zh-Hans", "這個問題很簡單"), "这个问题很简单");
  EXPECT_EQ(convert_with("zh", "繁體中文"), "繁体中文");
  // Text already in the target script, and non-Chinese text, pass through.
  EXPECT_EQ(convert_with("zh-CN", "你好, world"), "你好, world");
}

// Matching is case-sensitive and has no prefix fallback: "zh-TW" selects s2t.json, while "zh-tw"
// and the unlisted "zh-MO" select nothing.
TEST(ScriptConverterTest, ConfigurationByExactLanguageValue) {
  struct Row {
    const char* language;
    const char* config;
  };
  for (const Row& row :
       {Row{"zh", "t2s.json"}, Row{"zh-Hans", "t2s.json"}, Row{"zh-CN", "t2s.json"},
        Row{"zh-SG", "t2s.json"}, Row{"zh-Hant", "s2t.json"}, Row{"zh-TW", "s2t.json"},
        Row{"zh-HK", "s2t.json"}, Row{"zh-tw", nullptr}, Row{"ZH", nullptr}, Row{"zh-MO", nullptr},
        Row{"auto", nullptr}, Row{"ja", nullptr}, Row{"", nullptr}}) {
    const char* config = script_conversion_config(row.language);
    // EXPECT_STREQ accepts null pointers: two nulls are equal, and null differs from every string,
    // even an empty one.
    EXPECT_STREQ(config, row.config) << row.language;
  }
}

TEST(ScriptConverterTest, LanguageWithoutConversionNeedsNoLibrary) {
  for (const char* language : {"auto", "ja", "en"}) {
    // With these names a load attempt ends in an error, as NoLibraryMeansNotInstalled shows, so
    // success here proves that the language is checked before any library is sought.
    auto opened = open_script_converter(language, kMissing);
    ASSERT_TRUE(opened.has_value()) << language;
    EXPECT_FALSE(opened->has_value()) << language;
  }
}

TEST(ScriptConverterTest, FallsBackToTheSecondLibraryName) {
  const char* names[] = {"libopencc-absent.so.9", "libopencc.so.1.1"};
  auto opened = open_script_converter("zh-TW", names);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(convert_script(**opened, "汉语").value_or("<failed>"), "漢語");
}

TEST(ScriptConverterTest, NoLibraryMeansNotInstalled) {
  auto opened = open_script_converter("zh", kMissing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "OpenCC is not installed");
}

TEST(ScriptConverterTest, RealOpenCCRejectsTextWithNul) {
  auto opened = open_script_converter("zh");
  ASSERT_TRUE(opened && opened->has_value());
  // The explicit length keeps the text whole: 3 bytes, the NUL and 3 more make 7. Without it the
  // string would end at the NUL and the check would not be exercised.
  auto converted = convert_script(**opened, std::string("漢\0語", 7));
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), "Invalid recognition text");
}

// --- the fake library, for the failure paths --------------------------------------

enum Mode { kOk = 0, kNull = 1, kAllOnes = 2, kInvalidUtf8 = 3 };

// Holds its own reference to a fake library so that the test can steer it and read
// what it saw; released() tells whether the converter let go of the library too.
class FakeOpenCC {
 public:
  // The dynamic loader counts references per library, so this handle and the converter's share one
  // loaded copy, and with it the modes and counters.
  explicit FakeOpenCC(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~FakeOpenCC() {
    // released() leaves handle_ null, so the reference is not dropped a second time here.
    if (handle_) dlclose(handle_);
  }
  void set_modes(Mode open, Mode convert) {
    reinterpret_cast<void (*)(int, int)>(dlsym(handle_, "fake_opencc_set_modes"))(open, convert);
  }
  int opens() const { return counts()[0]; }
  int converts() const { return counts()[1]; }
  int frees() const { return counts()[2]; }
  int closes() const { return counts()[3]; }
  std::string last_config() const {
    return reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_opencc_last_config"))();
  }
  size_t last_length() const {
    return reinterpret_cast<size_t (*)()>(dlsym(handle_, "fake_opencc_last_length"))();
  }
  // Drops the test's reference and reports whether the library left the process.
  bool released() {
    dlclose(handle_);
    handle_ = nullptr;
    // RTLD_NOLOAD never loads anything: it returns null when the library is gone. Otherwise it
    // adds a reference, which has to be dropped again below.
    void* again = dlopen(path_, RTLD_NOW | RTLD_NOLOAD);
    if (again == nullptr) return true;
    dlclose(again);
    return false;
  }
  // Treats path_ as an array of one name, so the pointer is valid only while this object lives.
  const char* const* names() const { return &path_; }

 private:
  const int* counts() const {
    return reinterpret_cast<const int* (*)()>(dlsym(handle_, "fake_opencc_counts"))();
  }
  const char* path_;
  void* handle_;
};

std::span<const char* const> one(const char* const* name) {
  // Limits the search to the fake, so that an installed OpenCC cannot answer in its place.
  return {name, 1};
}

TEST(ScriptConverterFakeTest, OpensWithTheChosenConfigurationAndClosesOnce) {
  FakeOpenCC fake(FAKE_OPENCC_FULL);
  fake.set_modes(kOk, kOk);
  auto opened = open_script_converter("zh-HK", one(fake.names()));
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(fake.last_config(), "s2t.json");

  // The first dereference passes the expected, the second the optional, and the converter itself
  // is moved out.
  ScriptConverter moved = std::move(**opened);
  opened->reset();  // a moved-from converter closes nothing
  EXPECT_EQ(fake.closes(), 0);
  EXPECT_EQ(convert_script(moved, "abc 汉").value_or("<failed>"), "ABC 汉");
  // Lengths are in bytes: "abc " is 4 and the Chinese character 3.
  EXPECT_EQ(fake.last_length(), 7u);
  EXPECT_EQ(fake.frees(), 1);

  moved.close();
  // A repeated close must do nothing, so the count below stays at 1.
  moved.close();
  EXPECT_EQ(fake.closes(), 1);
  EXPECT_TRUE(fake.released());
}

TEST(ScriptConverterFakeTest, DestructionClosesAndUnloads) {
  FakeOpenCC fake(FAKE_OPENCC_FULL);
  fake.set_modes(kOk, kOk);
  {
    auto opened = open_script_converter("zh", one(fake.names()));
    ASSERT_TRUE(opened && opened->has_value());
  }
  EXPECT_EQ(fake.closes(), 1);
  EXPECT_TRUE(fake.released());
}

TEST(ScriptConverterFakeTest, OpenFailureUnloads) {
  for (Mode mode : {kNull, kAllOnes}) {
    FakeOpenCC fake(FAKE_OPENCC_FULL);
    fake.set_modes(mode, kOk);
    auto opened = open_script_converter("zh-TW", one(fake.names()));
    ASSERT_FALSE(opened.has_value()) << mode;
    // Both failing open modes must give the same error and leave no reference to the library
    // behind.
    EXPECT_EQ(opened.error(), "OpenCC failed");
    EXPECT_EQ(fake.opens(), 1);
    EXPECT_TRUE(fake.released()) << mode;
  }
}

TEST(ScriptConverterFakeTest, MissingOpenSymbolUnloads) {
  FakeOpenCC fake(FAKE_OPENCC_WITHOUT_OPEN);
  auto opened = open_script_converter("zh", one(fake.names()));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "OpenCC ABI is unavailable");
  EXPECT_TRUE(fake.released());
}

TEST(ScriptConverterFakeTest, MissingConvertSymbol) {
  FakeOpenCC fake(FAKE_OPENCC_WITHOUT_CONVERT);
  fake.set_modes(kOk, kOk);
  // Opening succeeds without the convert symbol; its absence shows only when text is converted.
  auto opened = open_script_converter("zh", one(fake.names()));
  ASSERT_TRUE(opened && opened->has_value());
  auto converted = convert_script(**opened, "汉");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), "OpenCC ABI is unavailable");
  // An empty text never reaches the lookup.
  EXPECT_EQ(convert_script(**opened, "").value_or("<failed>"), "");
}

TEST(ScriptConverterFakeTest, MissingFreeAndCloseSymbols) {
  FakeOpenCC fake(FAKE_OPENCC_WITHOUT_FREE_AND_CLOSE);
  fake.set_modes(kOk, kOk);
  auto opened = open_script_converter("zh-TW", one(fake.names()));
  ASSERT_TRUE(opened && opened->has_value());
  // Without a way to free its answer, OpenCC is not asked at all.
  auto converted = convert_script(**opened, "汉");
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error(), "OpenCC ABI is unavailable");
  EXPECT_EQ(fake.converts(), 0);
  // A missing opencc_close still lets the library go.
  (*opened)->close();
  EXPECT_TRUE(fake.released());
}

TEST(ScriptConverterFakeTest, ConversionFailures) {
  struct Row {
    Mode mode;
    std::string text;
    const char* error;
    int converts;
    int frees;
  };
  // An answer that is no usable pointer is not freed, while one with invalid UTF-8 is freed once
  // before the error is returned. Text with a NUL is turned away before the library is called,
  // hence 0 and 0.
  for (const Row& row :
       {Row{kNull, "汉", "OpenCC failed", 1, 0}, Row{kAllOnes, "汉", "OpenCC failed", 1, 0},
        Row{kInvalidUtf8, "汉", "OpenCC returned invalid UTF-8", 1, 1},
        Row{kOk, std::string("a\0b", 3), "Invalid recognition text", 0, 0}}) {
    FakeOpenCC fake(FAKE_OPENCC_FULL);
    fake.set_modes(kOk, row.mode);
    auto opened = open_script_converter("zh", one(fake.names()));
    ASSERT_TRUE(opened && opened->has_value());
    auto converted = convert_script(**opened, row.text);
    ASSERT_FALSE(converted.has_value()) << row.error;
    EXPECT_EQ(converted.error(), row.error);
    EXPECT_EQ(fake.converts(), row.converts) << row.error;
    EXPECT_EQ(fake.frees(), row.frees) << row.error;
  }
}

TEST(ScriptConverterFakeTest, EmptyTextSkipsOpenCC) {
  FakeOpenCC fake(FAKE_OPENCC_FULL);
  fake.set_modes(kOk, kOk);
  auto opened = open_script_converter("zh", one(fake.names()));
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ(convert_script(**opened, "").value_or("<failed>"), "");
  EXPECT_EQ(fake.converts(), 0);
}

}  // namespace
}  // namespace vocette
