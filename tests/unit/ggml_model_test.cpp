// SPDX-License-Identifier: GPL-3.0-or-later
#include "ggml_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ggml_model_fixture.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;

// Runs has_ggml_magic and inspect_ggml_model over model files written into a scratch directory and
// checks the facts or the error sentence they give back. A recipe names the model kind, the
// vocabulary and an optional kind of damage; the fixture turns it into a file, and two tests then
// alter or extend a copy of a good file byte by byte. Refusals are matched by a fragment of the
// sentence, so its wording is part of what is tested. The last test hands over paths that are no
// regular file at all.
test::GgmlModelRecipe recipe(const std::string& kind, const std::string& vocab = "english",
                             const std::string& damage = "") {
  test::GgmlModelRecipe s;
  s.kind = kind;
  s.vocab = vocab;
  s.damage = damage;
  return s;
}

class GgmlModelTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so nothing is written
  // when the scratch directory could not be made.
  void SetUp() override { ASSERT_TRUE(scratch_.made()) << scratch_.error(); }

  // Writes the recipe's model under the scratch directory and returns its path. ASSERT cannot be
  // used in a function that returns a value, so a failed generation is only recorded and the
  // caller goes on with a path that may hold no usable file. The text after << is evaluated only
  // on failure, so error() is not asked of a good result.
  fs::path make(const std::string& name, const test::GgmlModelRecipe& recipe) {
    const fs::path out = scratch_.path() / name;
    auto made = test::make_ggml_model(recipe, out);
    EXPECT_TRUE(made.has_value()) << made.error();
    return out;
  }

  // GoogleTest builds a new fixture for each test, so names such as good.bin do not clash between
  // tests.
  test::ScratchDir scratch_{"vocette-ggml-model"};
};

TEST_F(GgmlModelTest, AcceptsGeneratedModelsOfEachKindAndLayout) {
  struct Row {
    test::GgmlModelRecipe recipe;
    GgmlModelKind kind;
    bool multilingual;
    std::int32_t n_vocab;
  };
  // The two Whisper rows differ by a single vocabulary entry, 51864 against 51865, and must still
  // come out with different multilingual flags. Silero has no vocabulary and must report 0.
  const Row rows[] = {
      {recipe("whisper", "english"), GgmlModelKind::WhisperRecognition, false, 51864},
      {recipe("whisper", "multilingual"), GgmlModelKind::WhisperRecognition, true, 51865},
      {recipe("silero"), GgmlModelKind::SileroDetection, false, 0},
      // "hello world": <unk> and two scripted tokens.
      {recipe("parakeet"), GgmlModelKind::ParakeetRecognition, true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.recipe.kind + " " + row.recipe.vocab);
    const fs::path path = make("good.bin", row.recipe);
    EXPECT_TRUE(has_ggml_magic(path));
    auto info = inspect_ggml_model(path);
    // The checks below read through info, so a refused model has to end the test here.
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->kind, row.kind);
    EXPECT_EQ(info->multilingual, row.multilingual);
    EXPECT_EQ(info->n_vocab, row.n_vocab);
    EXPECT_EQ(info->file_bytes, fs::file_size(path));
  }
}

TEST_F(GgmlModelTest, RefusesBrokenFilesWithOneSentenceNamingTheFile) {
  struct Row {
    std::string kind;
    std::string damage;
    std::string says;
  };
  const Row rows[] = {
      {"whisper", "cut-header", "is cut short inside its header"},
      {"whisper", "cut-after-vocab", "ends before its tensors"},
      {"whisper", "no-space", "lacks the token \" \""},
      {"whisper", "bad-magic", "is not a ggml model file"},
      {"whisper", "empty", "is empty"},
      {"whisper", "truncated", "is cut short in tensor encoder.conv1.weight"},
      {"silero", "cut-header", "is cut short inside its header"},
      {"silero", "cut-after-vocab", "ends before its tensors"},
      {"silero", "truncated", "is cut short in tensor _model.stft.forward_basis_buffer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.damage);
    // The damage becomes the file name, so a failure message shows which file was refused. Both
    // kinds use some of the same names, and the later row writes to the same path.
    const fs::path path = make(row.damage + ".bin", recipe(row.kind, "english", row.damage));
    auto info = inspect_ggml_model(path);
    ASSERT_FALSE(info.has_value());
    // The whole path must appear, then the reason, then a closing full stop, all without a line
    // break, so the sentence can be shown to a user as it is.
    EXPECT_NE(info.error().find(path.string()), std::string::npos) << info.error();
    EXPECT_NE(info.error().find(row.says), std::string::npos) << info.error();
    EXPECT_EQ(info.error().back(), '.');
    EXPECT_EQ(info.error().find('\n'), std::string::npos);
  }
}

// Hand-patched headers: sizes a generator never writes but a corrupted or hostile file
// can hold, each of which would make the engine size memory from garbage.
TEST_F(GgmlModelTest, RefusesImpossibleSizesInAnOtherwiseWholeFile) {
  // Generated once and copied for each row, so that one row's patch cannot linger in the next.
  const fs::path good = make("good.bin", recipe("whisper"));
  struct Row {
    const char* what;
    // Offsets follow from 4-byte fields after a 4-byte magic: n_vocab is at 4, the audio layer
    // count at 20, the text state at 28, the text layer count at 36 and ftype at 44. The filters'
    // n_mel follows at 48 and n_fft at 52.
    std::streamoff offset;  // of an int32 field
    std::int32_t value;
    const char* says;
  };
  // Header: magic, then n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer,
  // n_mels, ftype; then the filters' n_mel and n_fft.
  const Row rows[] = {
      {"vocabulary too small for the special tokens", 4, 1000, "has a header no Whisper"},
      {"negative layer count", 20, -1, "has a header no Whisper"},
      {"text state unlike audio state", 28, 65, "has a header no Whisper"},
      {"unknown file type", 44, 5, "has a header no Whisper"},
      {"huge mel filter table", 52, 100000, "mel filters of impossible size"},
      {"more layers than tensors", 36, 2, "lacks tensor decoder.blocks.1."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path path = scratch_.path() / "patched.bin";
    fs::copy_file(good, path, fs::copy_options::overwrite_existing);
    // Opening with both in and out keeps the existing bytes; out alone would empty the copy. Only
    // the four bytes at the offset change, and the file keeps its length.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(row.offset);
    f.write(reinterpret_cast<const char*>(&row.value), sizeof row.value);
    // Closing flushes the patch to disk; without it the inspection could still read the old value.
    f.close();
    auto info = inspect_ggml_model(path);
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().find(row.says), std::string::npos) << info.error();
  }
}

// A tensor name is the file's bytes: the sentence shows it on one line, however long.
TEST_F(GgmlModelTest, AnUnknownTensorNameIsShownOnOneLine) {
  const fs::path good = make("good.bin", recipe("parakeet"));
  const fs::path path = scratch_.path() / "named.bin";
  fs::copy_file(good, path);
  // The name is 214 bytes long: 14 for the readable start with its newline and escape character,
  // then 200 times x.
  const std::string name = "line\nbreak\x1b[2J" + std::string(200, 'x');
  // The head of one more tensor: one dimension, the length of the name, type 0, and a dimension of
  // 1. The name and four bytes of data follow, so the entry is whole and only its name can be the
  // reason for refusal.
  const std::int32_t header[] = {1, static_cast<std::int32_t>(name.size()), 0, 1};
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is inspected. Append mode puts the entry after the last tensor.
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(header), sizeof header)
      .write(name.data(), static_cast<std::streamsize>(name.size()))
      .write("\0\0\0\0", 4);
  auto info = inspect_ggml_model(path);
  ASSERT_FALSE(info.has_value());
  // The newline and the escape character each turn into a question mark, while the printable [2J
  // stays.
  EXPECT_NE(info.error().find("unknown tensor line?break?[2Jxxx"), std::string::npos)
      << info.error();
  EXPECT_EQ(info.error().find('\n'), std::string::npos);
  // The 214-byte name alone would break this bound of 160 bytes beyond the path, so the name must
  // have been shortened.
  EXPECT_LT(info.error().size(), path.string().size() + 160);
}

TEST_F(GgmlModelTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const fs::path fifo = scratch_.path() / "fifo.bin";
  // Nobody opens the other end of this pipe, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    fs::path path;
    const char* says;
  };
  const Row rows[] = {
      {fifo, "is not a regular file"},  // opening it without a writer must not hang
      {scratch_.path(), "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {scratch_.path() / "absent.bin", "Cannot open the model file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    // The quick magic check gets the same paths and must answer false for them, without blocking
    // on the pipe either.
    EXPECT_FALSE(has_ggml_magic(row.path));
    auto info = inspect_ggml_model(row.path);
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().find(row.says), std::string::npos) << info.error();
    EXPECT_NE(info.error().find(row.path.string()), std::string::npos) << info.error();
  }
}

}  // namespace
}  // namespace vocette
