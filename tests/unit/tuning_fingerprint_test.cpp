// SPDX-License-Identifier: GPL-3.0-or-later
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "tuning/fingerprint.h"

namespace vocette {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CpuIdentity, KeepsDistinctIdentityPairsInOrder) {
  std::string sixteen;
  // The sixteen blocks differ just in their processor number, which is not an identity key, so
  // they collapse to one pair.
  for (int i = 0; i < 16; ++i)
    sixteen += "processor\t: " + std::to_string(i) + "\nmodel name\t: Ryzen 7\n\n";
  EXPECT_EQ(cpu_identity_pairs(sixteen), (Pairs{{"model name", "Ryzen 7"}}));

  const std::string arm =
      "processor : 0\nCPU implementer : 0x41\nCPU part : 0xd05\nFeatures : fp asimd\n"
      "processor : 1\nCPU implementer : 0x41\nCPU part : 0xd0b\nFeatures : fp asimd\n";
  // Duplicates are dropped by key and value together: both "CPU part" values stay, while the
  // repeated implementer and features appear once. The result is sorted, not in input order, as
  // the next case shows by listing flags before vendor_id.
  EXPECT_EQ(cpu_identity_pairs(arm), (Pairs{{"CPU implementer", "0x41"},
                                            {"CPU part", "0xd05"},
                                            {"CPU part", "0xd0b"},
                                            {"Features", "fp asimd"}}));

  // Split at the first colon, trimmed; unknown keys and colon-less lines dropped.
  EXPECT_EQ(cpu_identity_pairs(
                "vendor_id\t:  GenuineIntel \r\nflags : a:b c\ncpu MHz : 3000\nno colon here\n"),
            (Pairs{{"flags", "a:b c"}, {"vendor_id", "GenuineIntel"}}));
  EXPECT_TRUE(cpu_identity_pairs("").empty());
}

TEST(CpuAffinity, TakesTheWholeFirstLineWithoutTerminator) {
  // "Cpus_allowed:" comes earlier and shares a prefix, but must not match. The tab inside the line
  // is kept.
  EXPECT_EQ(cpu_affinity_line("Name:\tx\nCpus_allowed:\tff\nCpus_allowed_list:\t0-7\nMems:\t1\n"),
            "Cpus_allowed_list:\t0-7");
  // The first matching line wins, and a carriage return before the newline is cut off with it.
  EXPECT_EQ(cpu_affinity_line("Cpus_allowed_list:\t0-3\r\nCpus_allowed_list:\t9\n"),
            "Cpus_allowed_list:\t0-3");
  EXPECT_EQ(cpu_affinity_line("Cpus_allowed_list:\t1"), "Cpus_allowed_list:\t1");
  // The key has to start the line, so an indented one counts as absent and gives an empty result.
  EXPECT_EQ(cpu_affinity_line("Name:\tx\n  Cpus_allowed_list:\t0\n"), "");
}

// Holds the replaceable inputs. Tests edit the files, sources_ or env_ and then call document() or
// fingerprint() again, which read the current state.
class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    std::filesystem::create_directories(root_ / "lib/x86_64-linux-gnu");
    write(root_ / "osrelease", "6.1.0-test\n");
    write(root_ / "status", "Name:\tdaemon\nCpus_allowed_list:\t0-7\n");
    write(root_ / "cpuinfo", "vendor_id : TestVendor\nmodel name : Test CPU\n");
    write(root_ / "governor", "powersave\n");
    write(root_ / "lib/x86_64-linux-gnu/libwhisper.so.1", "lib");
    write(root_ / "model.bin", "model");
    sources_.osrelease = root_ / "osrelease";
    sources_.self_status = root_ / "status";
    sources_.cpuinfo = root_ / "cpuinfo";
    // The first driver file is never created, so the normal setup already covers skipping an
    // unreadable one.
    sources_.driver_files = {root_ / "nvidia-version-missing", root_ / "governor"};
    sources_.library_globs = {(root_ / "lib/*/libwhisper.so*").string()};
    // The lambda looks in env_ at call time, so a test can change a variable without rebuilding
    // sources_. Unset and empty stay distinct here, leaving it to the fingerprint code to treat
    // them alike.
    sources_.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Setting a fixed time avoids relying on the clock to move between two writes. The assertion
  // returns from this helper alone; the calling test goes on.
  static void set_mtime(const std::filesystem::path& p, time_t seconds) {
    const struct utimbuf times { seconds, seconds };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }

  // The worker path is never created, so the files derived from it count as missing in these
  // tests.
  std::string fingerprint(std::string_view checksums = "aa:bb") {
    return hardware_fingerprint(root_ / "model.bin", checksums, root_ / "libexec/worker", sources_);
  }
  nlohmann::json document() {
    return nlohmann::json::parse(
        fingerprint_document(root_ / "model.bin", "aa:bb", root_ / "libexec/worker", sources_));
  }

  test::ScratchDir scratch_;
  std::filesystem::path root_;
  FingerprintSources sources_;
  std::map<std::string, std::string> env_;
};

TEST_F(FingerprintTest, DocumentHasTheTenElementsInOrder) {
  const auto doc = document();
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 10U);
  EXPECT_TRUE(doc[0].is_string());
  EXPECT_EQ(doc[1], 6);
  EXPECT_EQ(doc[2], "x86_64");
  // The release text keeps its newline, while the affinity line below has lost its own.
  EXPECT_EQ(doc[3], "6.1.0-test\n");
  EXPECT_EQ(doc[4], "Cpus_allowed_list:\t0-7");
  // File set ordered by components: <root>/lib/... < <root>/libexec/... < <root>/model.bin.
  const auto& files = doc[5];
  // The four are the library found by the glob, a library looked for below the worker's directory,
  // the worker and the model.
  ASSERT_EQ(files.size(), 4U);
  EXPECT_EQ(files[0][0], (root_ / "lib/x86_64-linux-gnu/libwhisper.so.1").string());
  // A file that exists has four elements, starting with its path and size; a missing one is a path
  // and null. The text "model" gives the size 5 checked below.
  EXPECT_EQ(files[0].size(), 4U);
  EXPECT_EQ(files[1],
            nlohmann::json::array(
                {(root_ / "libexec/brenvik-whisper/libbrenvik-whisper.so.1").string(), nullptr}));
  EXPECT_EQ(files[2], nlohmann::json::array({(root_ / "libexec/worker").string(), nullptr}));
  EXPECT_EQ(files[3][0], (root_ / "model.bin").string());
  EXPECT_EQ(files[3][1], 5);
  EXPECT_EQ(doc[6],
            nlohmann::json::parse(R"([["model name","Test CPU"],["vendor_id","TestVendor"]])"));
  // Only the readable driver file, as byte values.
  EXPECT_EQ(doc[7], nlohmann::json::parse("[[112,111,119,101,114,115,97,118,101,10]]"));
  // env_ is empty here, yet the four names are still listed, with empty values and in a fixed
  // order.
  EXPECT_EQ(doc[8],
            nlohmann::json::parse(R"([["GGML_VK_VISIBLE_DEVICES",""],["CUDA_VISIBLE_DEVICES",""],
                                              ["VK_DRIVER_FILES",""],["VK_ICD_FILENAMES",""]])"));
  EXPECT_EQ(doc[9], "aa:bb");
}

TEST_F(FingerprintTest, FileSetIsOrderedByPathComponents) {
  // Bytewise on whole strings "a-b/" would sort before "a/"; by components "a" comes first.
  for (const char* dir : {"lib/a-b", "lib/a"}) {
    std::filesystem::create_directories(root_ / dir);
    write(root_ / dir / "libwhisper.so", "x");
  }
  // The second pattern matches a file the first already found. The setup's libwhisper.so.1 fits
  // neither, so two libraries plus the three other paths make five.
  sources_.library_globs = {(root_ / "lib/*/libwhisper.so").string(),
                            (root_ / "lib/a/libwhisper.so").string()};
  const auto files = document()[5];
  ASSERT_EQ(files.size(), 5U) << "the path matched twice is listed once";
  EXPECT_EQ(files[0][0], (root_ / "lib/a/libwhisper.so").string());
  EXPECT_EQ(files[1][0], (root_ / "lib/a-b/libwhisper.so").string());
}

TEST_F(FingerprintTest, StableAndSensitiveToEveryInput) {
  const std::string base = fingerprint();
  ASSERT_EQ(base.size(), 64U);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fingerprint(), base);
  EXPECT_NE(fingerprint("bb:aa"), base) << "fixture order counts";

  // An entry with an empty value must give the same result as no entry; a value of "1" must not.
  env_["CUDA_VISIBLE_DEVICES"] = "";
  EXPECT_EQ(fingerprint(), base) << "empty and unset agree";
  env_["CUDA_VISIBLE_DEVICES"] = "1";
  EXPECT_NE(fingerprint(), base);
  env_.clear();

  write(root_ / "lib/x86_64-linux-gnu/unrelated.so", "x");
  EXPECT_EQ(fingerprint(), base) << "files no pattern matches do not count";
  // Only the modification time changes here; size and content stay the same.
  set_mtime(root_ / "lib/x86_64-linux-gnu/libwhisper.so.1", 1'000'000);
  const std::string touched_lib = fingerprint();
  EXPECT_NE(touched_lib, base);
  set_mtime(root_ / "model.bin", 2'000'000);
  // The library stays touched, so the model is compared with touched_lib. Against base, the
  // difference could come from the library alone.
  EXPECT_NE(fingerprint(), touched_lib);
}

TEST_F(FingerprintTest, MissingInputsDegradeInsteadOfFailing) {
  std::filesystem::remove(root_ / "model.bin");
  std::filesystem::remove(root_ / "governor");
  sources_.osrelease = root_ / "missing";
  sources_.self_status = root_ / "missing";
  sources_.cpuinfo = root_ / "missing";
  // At 8,193 bytes the file is readable but too long, so its element ends up empty rather than
  // truncated.
  write(root_ / "big-driver", std::string(8193, 'x'));
  sources_.driver_files = {root_ / "big-driver"};
  const auto doc = document();
  EXPECT_EQ(doc[3], "");
  EXPECT_EQ(doc[4], "");
  // The model keeps its place as fourth entry, now with null in place of its details.
  EXPECT_EQ(doc[5][3], nlohmann::json::array({(root_ / "model.bin").string(), nullptr}));
  EXPECT_EQ(doc[6], nlohmann::json::array());
  EXPECT_EQ(doc[7], nlohmann::json::array()) << "an oversized driver file is left out";
  EXPECT_EQ(fingerprint().size(), 64U);
}

TEST_F(FingerprintTest, ProcessEnvironmentIsReadByDefault) {
  // Without a lookup function the real process environment is read. That environment is shared
  // with other tests in this process, so the variable is unset again at the end.
  sources_.getenv = nullptr;
  g_unsetenv("CUDA_VISIBLE_DEVICES");
  const std::string unset = fingerprint();
  g_setenv("CUDA_VISIBLE_DEVICES", "", TRUE);
  EXPECT_EQ(fingerprint(), unset);
  g_setenv("CUDA_VISIBLE_DEVICES", "0", TRUE);
  EXPECT_NE(fingerprint(), unset);
  g_unsetenv("CUDA_VISIBLE_DEVICES");
}

// No sources are passed, so the result depends on the machine running the test. Just its length
// and its repeatability can be checked.
TEST(Fingerprint, SystemDefaultsWork) {
  const std::string a =
      hardware_fingerprint("/nonexistent/model.bin", "", "/usr/libexec/brenvik-whisper-worker");
  EXPECT_EQ(a.size(), 64U);
  EXPECT_EQ(
      a, hardware_fingerprint("/nonexistent/model.bin", "", "/usr/libexec/brenvik-whisper-worker"));
}

}  // namespace
}  // namespace vocette
