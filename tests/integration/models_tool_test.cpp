// vocette-models run as a real child process against a loopback HTTP server of the
// test's own, serving generated model files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "captured_run.h"
#include "ggml_model_fixture.h"
#include "loopback_http_server.h"
#include "progress_bar.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using test::CapturedRun;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compared as a flag: a failed comparison must not print megabytes of model.
bool same_bytes(const fs::path& a, const fs::path& b) {
  return read_all(a) == read_all(b);
}

std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

class ModelsToolTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.made()) << scratch_.error();
    ASSERT_NE(server_.port(), 0);
    home_ = scratch_.path() / "home";
    fs::create_directories(home_);
    models_ = home_ / ".local/share/brenvik-whisper/models";
  }

  fs::path generate(const std::string& name, test::GgmlModelRecipe recipe) {
    const fs::path path = scratch_.path() / "served" / name;
    fs::create_directories(path.parent_path());
    auto made = test::make_ggml_model(recipe, path);
    EXPECT_TRUE(made.has_value()) << made.error();
    return path;
  }

  CapturedRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), MODELS_TOOL_PATH);
    return test::run_captured(args, {"HOME=" + home_.string(), "LANG=C.UTF-8"});
  }

  // Serves a good English test model as ggml-base.bin.
  fs::path serve_base() {
    const fs::path file = generate("ggml-base.bin", {});
    server_.serve("ggml-base.bin", file);
    return file;
  }

  test::ScratchDir scratch_{"vocette-models-tool"};
  test::LoopbackHttpServer server_;
  fs::path home_;
  fs::path models_;
};

TEST_F(ModelsToolTest, InstallsListsAndRemovesWithoutProgressOffATerminal) {
  const fs::path base = serve_base();
  test::GgmlModelRecipe silero;
  silero.kind = "silero";
  const fs::path detector = generate("ggml-silero-v6.2.0.bin", silero);
  server_.serve("ggml-silero-v6.2.0.bin", detector);

  for (const auto& [word, source] : {std::pair{"base", base}, std::pair{"silero", detector}}) {
    SCOPED_TRACE(word);
    const std::string name = source.filename().string();
    auto run = tool({"install", word, "--from", server_.url(name)});
    ASSERT_TRUE(run.exited) << run.error;
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no progress bar on a pipe
    EXPECT_EQ(run.out, "Installed " + std::string(word) + " at " + (models_ / name).string() +
                           " (" + models_tool::megabytes(fs::file_size(source)) + ").\n");
    EXPECT_TRUE(same_bytes(models_ / name, source));
  }
  EXPECT_EQ(directory_entries(models_).size(), 2u) << "no partial file left behind";

  auto again = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_NE(again.out.find("already installed"), std::string::npos) << again.out;
  EXPECT_EQ(server_.requests().size(), 2u) << "an installed model is not fetched again";

  // The built-in worker's settings file is no ggml model but no damage either; a file
  // cut short is.
  {
    std::ofstream(models_ / "ggml-tiny.bin") << "# tiny\nvocette-reference-worker recognition 1\n";
    const std::string whole = read_all(base);
    std::ofstream(models_ / "ggml-small.bin", std::ios::binary) << whole.substr(0, 1000);
  }
  auto list = tool({"list"});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  for (const char* row :
       {"base      installed", "silero    installed", "tiny      built-in", "small     damaged",
        "is cut short inside its mel filters.", "parakeet  not installed"}) {
    EXPECT_NE(list.out.find(row), std::string::npos) << row << "\n" << list.out;
  }
  EXPECT_NE(list.out.find((models_ / "ggml-base.bin").string()), std::string::npos);

  auto removed = tool({"remove", "base"});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(models_ / "ggml-silero-v6.2.0.bin"));
  auto gone = tool({"remove", "base"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, "vocette-models: base is not installed in " + models_.string() + ".\n");
  EXPECT_NE(tool({"list"}).out.find("base      not installed"), std::string::npos);
}

// Parakeet's ggml file goes into the directory the daemon's "parakeet" model names, with
// the same check and rename; a file of another kind is refused there too.
TEST_F(ModelsToolTest, InstallsParakeetIntoItsDirectory) {
  const fs::path dest = models_ / "parakeet-v3/ggml-parakeet-tdt-0.6b-v3.bin";
  server_.serve("whisper.bin", serve_base());
  auto refused = tool({"install", "parakeet", "--from", server_.url("whisper.bin")});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("is a Whisper model, not a Parakeet model"), std::string::npos)
      << refused.err;
  EXPECT_EQ(directory_entries(models_ / "parakeet-v3"), std::vector<std::string>{});

  test::GgmlModelRecipe parakeet;
  parakeet.kind = "parakeet";
  const fs::path served = generate("parakeet.bin", parakeet);
  server_.serve("parakeet.bin", served);
  auto run = tool({"install", "parakeet", "--from", server_.url("parakeet.bin")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Installed parakeet at " + dest.string() + " (" +
                         models_tool::megabytes(fs::file_size(served)) + ").\n");
  EXPECT_TRUE(same_bytes(dest, served));
  EXPECT_EQ(directory_entries(models_ / "parakeet-v3"),
            std::vector<std::string>{"ggml-parakeet-tdt-0.6b-v3.bin"});
  EXPECT_NE(tool({"list"}).out.find("parakeet  installed"), std::string::npos);
}

TEST_F(ModelsToolTest, ResumesAnInterruptedDownload) {
  const fs::path base = serve_base();
  const std::uint64_t cut = 3'000'000;
  struct Row {
    const char* what;
    bool server_resumes;
  };
  for (const Row row : {Row{"server honours Range", true}, Row{"server ignores Range", false}}) {
    SCOPED_TRACE(row.what);
    fs::remove_all(models_);
    server_.ignore_ranges(!row.server_resumes);
    server_.cut_next_response_after(cut);
    auto broken = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
    EXPECT_EQ(broken.exit_status, 1);
    EXPECT_NE(broken.err.find("run the same command again to resume it."), std::string::npos)
        << broken.err;
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
    EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin"));
    EXPECT_NE(tool({"list"}).out.find("base      partial"), std::string::npos);

    const std::size_t before = server_.requests().size();
    auto resumed = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(server_.requests().back().range_start, std::optional<std::uint64_t>(cut));
    EXPECT_TRUE(same_bytes(models_ / "ggml-base.bin", base)) << resumed.err;
    EXPECT_EQ(directory_entries(models_), std::vector<std::string>{"ggml-base.bin"});
  }
}

TEST_F(ModelsToolTest, RefusesBrokenDownloadsAndLeavesNothingBehind) {
  test::GgmlModelRecipe silero;
  silero.kind = "silero";
  struct Row {
    const char* what;
    std::string damage;  // "missing": not served at all
    bool silero_file;
    const char* says;
  };
  const Row rows[] = {
      {"truncated file", "truncated", false, "is cut short in tensor"},
      {"file cut after its vocabulary", "cut-after-vocab", false, "ends before its tensors"},
      {"corrupted magic", "bad-magic", false, "is not a ggml model file"},
      {"vocabulary without \" \"", "no-space", false, "lacks the token"},
      {"detection model in the place of a Whisper one", "", true,
       "is a Silero speech-detection model, not a Whisper model"},
      {"nothing at that address", "missing", false, "answered 404 Not Found."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "broken-" + std::to_string(&row - rows) + ".bin";
    if (row.damage != "missing") {
      test::GgmlModelRecipe recipe = row.silero_file ? silero : test::GgmlModelRecipe{};
      recipe.damage = row.damage;
      server_.serve(name, generate(name, recipe));
    }
    auto run = tool({"install", "base", "--from", server_.url(name)});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.starts_with("vocette-models: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(directory_entries(models_), std::vector<std::string>{});
  }
}

TEST_F(ModelsToolTest, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"fetch"},
      {"install"},
      {"install", "medium"},
      {"install", "base", "--mirror"},
      {"install", "base", "--from"},
      {"remove", "base", "extra"},
      {"list", "--all"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto run = tool(args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find("\nUsage: vocette-models list | install WORD"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  auto version = tool({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "vocette-models " VOCETTE_VERSION "\n");
  auto help = tool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("install WORD [--from URL]"), std::string::npos);
  auto not_http = tool({"install", "base", "--from", "file:///etc/passwd"});
  EXPECT_EQ(not_http.exit_status, 1);
  EXPECT_NE(not_http.err.find("is not an http or https URL"), std::string::npos);
}

TEST(ProgressBar, DrawsShareAndMegabytes) {
  struct Row {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string line;
  };
  const Row rows[] = {
      {0, 200'000'000, "[----------]   0%  0.0 MB of 200.0 MB"},
      {50'000'000, 200'000'000, "[##--------]  25%  50.0 MB of 200.0 MB"},
      {200'000'000, 200'000'000, "[##########] 100%  200.0 MB of 200.0 MB"},
      {300, 200, "[##########] 100%  0.0 MB of 0.0 MB"},  // never past the end
      {12'345'678, std::nullopt, "12.3 MB"},              // size unknown
  };
  for (const auto& row : rows) {
    EXPECT_EQ(models_tool::render_progress(row.done, row.total, 10), row.line);
  }
}

}  // namespace
}  // namespace vocette
