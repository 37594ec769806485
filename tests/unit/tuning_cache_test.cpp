// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "scratch_dir.h"
#include "special_files.h"
#include "tuning/cache.h"
#include "tuning/read_bounded.h"

namespace vocette {
namespace {

// Exercises a backend choice kept on disk, and the bounded file read and key hash that go with it.
// store_selection writes one JSON document to cache_.path, and load_cached_selection reads it
// back, returning the selection and leaving the measurements in cache_.loaded_measurements. The
// fixture points that path into a scratch directory, so tests can plant arbitrary bytes, block the
// path or shrink the file size limit and then look at what remains on disk. A failed store must
// leave neither a damaged file nor a stray temporary one.
const std::string kKey(64, 'a');

class CacheTest : public ::testing::Test {
 protected:
  // Neither parent directory is created here, so a first store has to make both, and tests that
  // plant their own file go through write_file.
  void SetUp() override {
    cache_.path = scratch_.path() / "cache/brenvik-whisper/performance.json";
  }

  // Bypasses store_selection so a test can plant text it would not write itself. The directories
  // come first because an ofstream does not create them.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(cache_.path.parent_path());
    std::ofstream(cache_.path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_file() {
    std::ifstream in(cache_.path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Directory iteration order is unspecified, so the names are sorted before tests compare them
  // with a fixed list.
  std::vector<std::string> directory_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache_.path.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScratchDir scratch_;
  PerformanceCache cache_;
};

TEST_F(CacheTest, StoreWritesCompactSortedFileAndLoadReadsItBack) {
  // The input is deliberately not in stored form: "secret" must vanish, 12.34567 must round to
  // 12.346, and the keys must come out sorted.
  const std::vector<nlohmann::json> measurements = {
      {{"kind", "benchmark"}, {"inference_ms", 12.34567}, {"secret", "dropped"}, {"threads", 4}},
      {{"status", "error"}, {"backend", "gpu"}},
  };
  ASSERT_TRUE(store_selection(cache_, kKey, {"gpu", 4}, measurements));
  // Comparing the whole text pins key order, the lack of whitespace, the rounding and the policy
  // number together. A change to any of them shows up here.
  EXPECT_EQ(
      read_file(),
      R"({"fingerprint":")" + kKey +
          R"(","measurements":[{"inference_ms":12.346,"kind":"benchmark","threads":4},)"
          R"({"backend":"gpu","status":"error"}],"policy":6,"selected":{"backend":"gpu","threads":4}})");
  // A temporary file that survived the store would appear as a second entry.
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"performance.json"});
  struct stat st {};
  ASSERT_EQ(::stat(cache_.path.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits. Both directories the store created must be open to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(cache_.path.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  // A stale entry is planted first. If the load appended instead of replacing, the size below
  // would be 3 rather than 2.
  cache_.loaded_measurements = {nlohmann::json::object()};
  auto loaded = load_cached_selection(cache_, kKey, 8);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (BackendSelection{"gpu", 4}));
  ASSERT_EQ(cache_.loaded_measurements.size(), 2U);
  EXPECT_EQ(cache_.loaded_measurements[0]["inference_ms"], 12.346);

  // Another key still yields the selection, but none of its measurements.
  auto other = load_cached_selection(cache_, std::string(64, 'b'), 8);
  EXPECT_EQ(other, (BackendSelection{"gpu", 4}));
  EXPECT_TRUE(cache_.loaded_measurements.empty());
}

TEST_F(CacheTest, LoadRules) {
  // The middle entry is a number, not an object, and is skipped, so a full load of these three
  // yields two measurements.
  const std::string measurements =
      R"("measurements":[{"kind":"benchmark"},3,{"phase":"warm","bogus":1}])";
  // Policy and selection are spliced in as raw text, so spellings such as 6.0 and 4.0 reach the
  // parser unchanged.
  auto file = [&](const std::string& policy, const std::string& selected) {
    return R"({"fingerprint":")" + kKey + R"(",)" + measurements + R"(,"policy":)" + policy +
           R"(,"selected":)" + selected + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    unsigned processors;
    std::optional<BackendSelection> selection;
    std::size_t measurements;
  };
  const std::string valid = file("6", R"({"backend":"cpu","threads":4})");
  // A usable selection can outlive its measurements: another policy, or a thread count cut down to
  // the processor count (16 becomes 8 on 8 processors), keeps the choice but yields no
  // measurements. An unusable backend or thread count loses both. Trailing spaces are legal JSON,
  // so the padded rows vary length alone and place the limit at 65,536 bytes inclusive. The NUL
  // row passes an explicit length because the literal would otherwise end at its first byte.
  for (const Case& c : {
           Case{"valid", valid, 8, BackendSelection{"cpu", 4}, 2},
           Case{"65,536 bytes", valid + std::string(65536 - valid.size(), ' '), 8,
                BackendSelection{"cpu", 4}, 2},
           Case{"65,537 bytes", valid + std::string(65537 - valid.size(), ' '), 8, std::nullopt, 0},
           Case{"policy 5", file("5", R"({"backend":"cpu","threads":4})"), 8,
                BackendSelection{"cpu", 4}, 0},
           Case{"policy 6.0", file("6.0", R"({"backend":"cpu","threads":4})"), 8,
                BackendSelection{"cpu", 4}, 0},
           Case{"more threads than processors", file("6", R"({"backend":"gpu","threads":16})"), 8,
                BackendSelection{"gpu", 8}, 0},
           Case{"one processor", file("6", R"({"backend":"cpu","threads":2})"), 1,
                BackendSelection{"cpu", 1}, 0},
           Case{"backend auto", file("6", R"({"backend":"auto","threads":4})"), 8, std::nullopt, 0},
           Case{"backend CPU", file("6", R"({"backend":"CPU","threads":4})"), 8, std::nullopt, 0},
           Case{"threads 0", file("6", R"({"backend":"cpu","threads":0})"), 8, std::nullopt, 0},
           Case{"threads 4.0", file("6", R"({"backend":"cpu","threads":4.0})"), 8, std::nullopt, 0},
           Case{"threads -1", file("6", R"({"backend":"cpu","threads":-1})"), 8, std::nullopt, 0},
           Case{"threads 257", file("6", R"({"backend":"cpu","threads":257})"), 8, std::nullopt, 0},
           Case{"threads string", file("6", R"({"backend":"cpu","threads":"4"})"), 8, std::nullopt,
                0},
           Case{"selected missing", R"({"policy":6})", 8, std::nullopt, 0},
           Case{"not an object", "[1,2]", 8, std::nullopt, 0},
           Case{"not JSON", "{\"selected\":", 8, std::nullopt, 0},
           Case{"NUL after the object", valid + std::string("\0garbage", 8), 8, std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    // The planted entry makes the zero counts meaningful: a load that finds nothing usable must
    // also clear what an earlier load left.
    cache_.loaded_measurements = {nlohmann::json::object()};
    EXPECT_EQ(load_cached_selection(cache_, kKey, c.processors), c.selection);
    EXPECT_EQ(cache_.loaded_measurements.size(), c.measurements);
  }
  // A missing file is an ordinary miss, reported like unusable content.
  std::filesystem::remove(cache_.path);
  EXPECT_EQ(load_cached_selection(cache_, kKey, 8), std::nullopt);
}

TEST_F(CacheTest, StoreRejectsInvalidSelections) {
  for (const BackendSelection& s : {BackendSelection{"auto", 4}, BackendSelection{"cpu", 0},
                                    BackendSelection{"gpu", 257}, BackendSelection{"", 1}}) {
    auto r = store_selection(cache_, kKey, s, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid backend selection");
  }
  // The selection is checked before the file system is touched, so a refused store does not even
  // create the directory.
  EXPECT_FALSE(std::filesystem::exists(cache_.path.parent_path()));
}

TEST_F(CacheTest, FailedStoreLeavesNoTemporaryFile) {
  // A non-empty directory where the file should be makes the rename fail.
  std::filesystem::create_directories(cache_.path / "occupied");
  auto r = store_selection(cache_, kKey, {"cpu", 2}, {});
  EXPECT_FALSE(r.has_value());
  // The one name left is the blocking directory itself. The listing is not recursive, so
  // "occupied" does not show.
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"performance.json"});
}

TEST_F(CacheTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(store_selection(cache_, kKey, {"cpu", 2}, {}));
  const std::string old_text = read_file();
  // A file size limit below the new document makes the write itself fail.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again without privilege. Sixteen bytes cannot
  // hold the document, whose fingerprint alone has 64 characters. With SIGXFSZ ignored, writing
  // past the limit returns an error instead of killing the process.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and handler are restored. A fatal assertion
  // here would return early and leave the rest of the process unable to write files.
  auto r = store_selection(cache_, kKey, {"gpu", 3}, {});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_file(), old_text);
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"performance.json"});
}

TEST_F(CacheTest, StoreReplacesAnExistingFile) {
  ASSERT_TRUE(store_selection(cache_, kKey, {"cpu", 2}, {}));
  ASSERT_TRUE(store_selection(cache_, kKey, {"gpu", 3}, {}));
  EXPECT_EQ(load_cached_selection(cache_, kKey, 8), (BackendSelection{"gpu", 3}));
  EXPECT_EQ(directory_entries(), std::vector<std::string>{"performance.json"});
}

TEST_F(CacheTest, UncreatableDirectoryFails) {
  // A regular file now occupies the first directory component, so the directories below it cannot
  // be made. The load must treat the same obstacle as a miss.
  std::ofstream(scratch_.path() / "cache") << "a file, not a directory";
  EXPECT_FALSE(store_selection(cache_, kKey, {"cpu", 2}, {}).has_value());
  EXPECT_EQ(load_cached_selection(cache_, kKey, 8), std::nullopt);
}

// Whatever stands at a path the daemon reads, the read ends at once: a FIFO without a
// writer would block it, a device like /dev/zero never ends.
TEST(ReadBounded, RefusesAnythingButARegularFileAtOnce) {
  test::ScratchDir dir;
  int n = 0;
  for (const auto& file : test::every_special_file()) {
    SCOPED_TRACE(test::describe(file));
    // The counter gives each special file its own path, so one cannot collide with an earlier one.
    const auto path = dir.path() / ("entry-" + std::to_string(n++));
    if (auto made = test::make_special_file(path, file); !made) {
      // Only the device needs a privilege this machine may not grant.
      ASSERT_EQ(file.kind, test::SpecialKind::Device) << made.error();
      continue;
    }
    auto read = read_bounded(path, 65536);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kNotRegularFile);
  }
  // This covers a device even where creating one above was not permitted.
  EXPECT_EQ(read_bounded("/dev/zero", 16).error(), kNotRegularFile);

  std::ofstream(dir.path() / "regular") << "{}";
  // The relative target resolves from the link's own directory. A link to a regular file is
  // accepted, so the refusal depends on what the path leads to.
  std::filesystem::create_symlink("regular", dir.path() / "link");
  EXPECT_EQ(read_bounded(dir.path() / "link", 16).value().size(), 2u);
  // A missing file keeps the system's own error text and is not reported as kNotRegularFile.
  EXPECT_EQ(read_bounded(dir.path() / "missing", 16).error(), std::strerror(ENOENT));
}

TEST(CacheKey, HashesTheFourFields) {
  // The key is the SHA-256 of the four arguments joined by colons, so a change of separator or
  // order would orphan existing keys.
  const std::string key = cache_key("fp", 3, "zh-Hans", 0);
  EXPECT_EQ(
      key, "a0c4c9efd0d426bcf5283d57aa457a6242d00b66f55c00f0af7106dde58ed6e1");  // sha256sum of
                                                                                 // "fp:3:zh-Hans:0"
  EXPECT_NE(key, cache_key("fp", 4, "zh-Hans", 0));
  // The number, the language and the last field are varied one at a time. The first field is
  // covered by the digest above.
  EXPECT_NE(key, cache_key("fp", 3, "auto", 0));
  EXPECT_NE(key, cache_key("fp", 3, "zh-Hans", 2));
}

}  // namespace
}  // namespace vocette
