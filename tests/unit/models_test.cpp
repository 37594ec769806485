// SPDX-License-Identifier: GPL-3.0-or-later
#include "models.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "paths.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;

// Checks which path a model word leads to and when the model there counts as installed. Files of
// chosen sizes, filled with zeros, are laid out in a user and a system directory under a scratch
// root; resolve_model_path picks between the two by what exists there, and model_installed then
// judges size and file type. Most calls pass these directories in; one test redirects HOME to try
// the default ones, and must do so before GLib first looks up the home directory. The closing test
// covers the language codes that Parakeet accepts.
constexpr const char* kParakeetFiles[] = {
    "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"};

class ModelsTest : public testing::Test {
 protected:
  // Both directories exist but start out empty, so a test sees only the models it puts there.
  void SetUp() override {
    ASSERT_TRUE(scratch_.made()) << scratch_.error();
    root_ = scratch_.path();
    dirs_ = {root_ / "user", root_ / "system"};
    fs::create_directories(dirs_.user);
    fs::create_directories(dirs_.system);
  }

  // Creates missing parent directories and a file of exactly the given size. The stream is a
  // temporary and closes before the resize, so its one byte cannot be written afterwards. An
  // existing file is truncated first, so a second call simply gives it the new size.
  static fs::path file(const fs::path& path, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
    fs::resize_file(path, size);
    return path;
  }
  // Four bytes a file are enough here, because the four-file form has no minimum size beyond not
  // being empty.
  static fs::path parakeet(const fs::path& dir, std::uintmax_t size = 4) {
    for (const char* name : kParakeetFiles) file(dir / name, size);
    return dir;
  }

  test::ScratchDir scratch_{"vocette-models"};
  fs::path root_;
  ModelDirectories dirs_;
};

TEST_F(ModelsTest, ResolvesWordsToEntriesInTheSystemDirectoryByDefault) {
  struct Row {
    const char* word;
    const char* entry;
  };
  // Nothing is installed yet, so the system path comes back even though no file is there. Words
  // match exactly: "Tiny" and "../tiny" fall back to the base model, which also keeps a word from
  // being pasted into a path.
  for (const Row& row :
       {Row{"tiny", "ggml-tiny.bin"}, Row{"base", "ggml-base.bin"}, Row{"small", "ggml-small.bin"},
        Row{"parakeet", "parakeet-v3"}, Row{"medium", "ggml-base.bin"},
        Row{"Tiny", "ggml-base.bin"}, Row{"../tiny", "ggml-base.bin"}, Row{"", "ggml-base.bin"}}) {
    EXPECT_EQ(resolve_model_path(row.word, dirs_), dirs_.system / row.entry) << row.word;
  }
}

// The choice looks at presence and not at size: a 10-byte user file hides the good system file of
// 2,000,000 bytes, and the model then counts as not installed.
TEST_F(ModelsTest, UserFileWinsEvenWhenTooSmall) {
  file(dirs_.system / "ggml-base.bin", 2'000'000);
  const fs::path user = file(dirs_.user / "ggml-base.bin", 10);
  EXPECT_EQ(resolve_model_path("base", dirs_), user);
  EXPECT_FALSE(model_installed("base", dirs_));
  // "medium" falls back to the same entry.
  EXPECT_EQ(resolve_model_path("medium", dirs_), user);
}

TEST_F(ModelsTest, UserEntryOfTheWrongKindIsPassedOver) {
  const fs::path system = file(dirs_.system / "ggml-small.bin", 2'000'000);
  // A directory stands where a file is expected, so the search moves on to the system file.
  fs::create_directories(dirs_.user / "ggml-small.bin");
  EXPECT_EQ(resolve_model_path("small", dirs_), system);
  EXPECT_TRUE(model_installed("small", dirs_));

  // The link's target does not exist, so the link does not count as a user file. The system path
  // is returned although nothing is there.
  fs::create_symlink(root_ / "nowhere", dirs_.user / "ggml-tiny.bin");
  EXPECT_EQ(resolve_model_path("tiny", dirs_), dirs_.system / "ggml-tiny.bin");
}

TEST_F(ModelsTest, UserSymlinkToAFileIsFollowed) {
  const fs::path target = file(root_ / "elsewhere.bin", 1'000'000);
  fs::create_symlink(target, dirs_.user / "ggml-tiny.bin");
  // The link's own path is returned, not its target, while the size check sees the target's
  // 1,000,000 bytes.
  EXPECT_EQ(resolve_model_path("tiny", dirs_), dirs_.user / "ggml-tiny.bin");
  EXPECT_TRUE(model_installed("tiny", dirs_));
}

// One missing file does not send the search on to the complete system copy; the user directory is
// chosen as a whole and reported as not installed. Only removing it brings the system copy back.
TEST_F(ModelsTest, IncompleteUserParakeetDirectoryIsStillChosen) {
  parakeet(dirs_.system / "parakeet-v3");
  const fs::path user = dirs_.user / "parakeet-v3";
  parakeet(user);
  fs::remove(user / "vocab.txt");
  EXPECT_EQ(resolve_model_path("parakeet", dirs_), user);
  EXPECT_FALSE(model_installed("parakeet", dirs_));

  fs::remove_all(user);
  EXPECT_EQ(resolve_model_path("parakeet", dirs_), dirs_.system / "parakeet-v3");
  EXPECT_TRUE(model_installed("parakeet", dirs_));
}

TEST_F(ModelsTest, ParakeetDirectoryNeedsFourNonEmptyRegularFiles) {
  const fs::path dir = parakeet(root_ / "p");
  EXPECT_TRUE(model_installed(dir));
  // Each file is emptied in turn and then given one byte again, so exactly one file is at fault in
  // each round. One byte is enough to pass.
  for (const char* name : kParakeetFiles) {
    fs::resize_file(dir / name, 0);
    EXPECT_FALSE(model_installed(dir)) << name << " empty";
    fs::resize_file(dir / name, 1);
  }
  fs::remove(dir / "nemo128.onnx");
  // The name is right, but a directory cannot take the place of the file.
  fs::create_directory(dir / "nemo128.onnx");
  EXPECT_FALSE(model_installed(dir));
}

// The ggml form alone is enough; it is held to the size rule of any model file.
TEST_F(ModelsTest, ParakeetDirectoryWithItsGgmlFileAlone) {
  const fs::path dir = root_ / "g";
  fs::create_directories(dir);
  const fs::path ggml = dir / "ggml-parakeet-tdt-0.6b-v3.bin";
  // The limit is tried from both sides: 999,999 bytes are refused and 1,000,000 accepted, with
  // none of the four ONNX-form files present.
  file(ggml, 999'999);
  EXPECT_FALSE(model_installed(dir));
  file(ggml, 1'000'000);
  EXPECT_TRUE(model_installed(dir));
  fs::remove(ggml);
  fs::create_directory(ggml);
  EXPECT_FALSE(model_installed(dir));
}

TEST_F(ModelsTest, WhisperFileNeedsMoreThan999999Bytes) {
  EXPECT_TRUE(model_installed(file(dirs_.system / "ggml-base.bin", 1'000'000)));
  EXPECT_TRUE(model_installed("base", dirs_));
  EXPECT_FALSE(model_installed(file(root_ / "short.bin", 999'999)));
  EXPECT_FALSE(model_installed(root_ / "absent.bin"));
  EXPECT_FALSE(model_installed("tiny", dirs_));
  // A device is not a regular file, so it is refused like an absent one.
  EXPECT_FALSE(model_installed(fs::path("/dev/zero")));
}

// Runs alone in its process under ctest, so GLib has not yet cached the home directory.
TEST_F(ModelsTest, UserDirectoryIsUnderTheHomeDirectory) {
  ASSERT_EQ(setenv("HOME", root_.c_str(), 1), 0);
  // Must be fatal: further down the test writes a model file below the home directory, which would
  // otherwise be the real one of whoever runs it.
  ASSERT_EQ(fs::path(g_get_home_dir()), root_)
      << "home directory already cached by an earlier test";
  const ModelDirectories dirs = default_model_directories();
  EXPECT_EQ(dirs.user, root_ / ".local/share/brenvik-whisper/models");
  EXPECT_EQ(dirs.system, fs::path(paths::kSystemModelDir));

  // The calls below pass no directories, so they find this file only if the defaults follow the
  // changed HOME.
  const fs::path user = file(dirs.user / "ggml-small.bin", 1'500'000);
  EXPECT_EQ(resolve_model_path("small"), user);
  EXPECT_TRUE(model_installed(std::string_view("small")));
}

TEST(ParakeetLanguagesTest, AcceptsExactlyTheEuropeanCodesAndAuto) {
  // Twenty-five two-letter codes and "auto".
  for (const char* language :
       {"auto", "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu",
        "it",   "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"}) {
    EXPECT_TRUE(parakeet_supports_language(language)) << language;
  }
  // Near misses: upper case, region suffixes, stray spaces and the empty string are not
  // normalised. "no", "is" and "ga" are languages of Europe but not in the accepted set.
  for (const char* language : {"zh", "ja", "ga", "DE", "De", "de-DE", "de_DE", "en-US", " de",
                               "de ", "Auto", "", "no", "is"}) {
    EXPECT_FALSE(parakeet_supports_language(language)) << language;
  }
}

}  // namespace
}  // namespace vocette
