// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-models run as a real child process against a loopback HTTP server of the
// test's own, serving generated model files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "captured_run.h"
#include "ggml_model_fixture.h"
#include "loopback_http_server.h"
#include "progress_bar.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using test::CapturedRun;

// A file that cannot be opened reads as an empty string, so a model that was never installed
// compares unequal to its non-empty source instead of raising an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compared as a flag: a failed comparison must not print megabytes of model.
bool same_bytes(const fs::path& a, const fs::path& b) {
  return read_all(a) == read_all(b);
}

// The error_code form turns a missing directory into an empty list, so callers need not care
// whether the tool created the directory before it failed. Dot files are included, which is how a
// leftover partial file shows up. The order is unspecified, so callers compare at most one name or
// just the count.
std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

// googletest builds a new fixture object for each test, so every test has its own home directory,
// server and request log. Inside one test these are shared, and later steps often rely on what
// earlier runs left in models_.
class ModelsToolTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. Only home_ is created; models_ is
  // merely named, so a test that puts files there itself, before the tool has installed anything,
  // must create it first.
  void SetUp() override {
    ASSERT_TRUE(scratch_.made()) << scratch_.error();
    ASSERT_NE(server_.port(), 0);
    home_ = scratch_.path() / "home";
    fs::create_directories(home_);
    models_ = home_ / ".local/share/brenvik-whisper/models";
  }

  // Writes below "served", outside home_, so a generated file is not in the models directory until
  // the tool downloads it or a test copies it there. A failed generation is recorded but does not
  // stop the test, and the path is returned either way.
  fs::path generate(const std::string& name, test::GgmlModelRecipe recipe) {
    const fs::path path = scratch_.path() / "served" / name;
    fs::create_directories(path.parent_path());
    auto made = test::make_ggml_model(recipe, path);
    EXPECT_TRUE(made.has_value()) << made.error();
    return path;
  }

  // HOME must stay the first entry: interrupt_download takes env[0] and cuts off its first five
  // characters to find the partial file. Extra entries are appended after the fixed ones.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"HOME=" + home_.string(), "LANG=C.UTF-8"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The arguments are taken by value because the program path is inserted in front of them, as
  // argv[0].
  CapturedRun tool(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), MODELS_TOOL_PATH);
    return test::run_captured(args, environment(extra_env));
  }

  // Runs the tool afresh on each call, so the entry shows the directory as it is at that moment.
  // An unknown word is recorded as a failure and gives a null value.
  nlohmann::json listed(const std::string& word) {
    auto run = tool({"list", "--json"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const nlohmann::json list = nlohmann::json::parse(run.out, nullptr, false);
    for (const auto& m : list.value("models", nlohmann::json::array())) {
      if (m.at("word") == word) return m;
    }
    ADD_FAILURE() << word << " not listed:\n" << run.out;
    return {};
  }

  // Serves a good English test model as ggml-base.bin.
  fs::path serve_base() {
    // The returned path is the original on disk, which tests later compare byte for byte with the
    // installed copy.
    const fs::path file = generate("ggml-base.bin", {});
    server_.serve("ggml-base.bin", file);
    return file;
  }

  // Declared before server_ and so destroyed after it: the directory object outlives the server
  // that hands out files from it.
  test::ScratchDir scratch_{"vocette-models-tool"};
  test::LoopbackHttpServer server_;
  fs::path home_;
  fs::path models_;
};

// The steps build on one another in a single models directory: two installs, a repeated install,
// two files written by hand, a listing, then two removals of the same model.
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
    // The whole output is pinned, final newline included. The size goes through the tool's own
    // megabytes(), so the expected text rounds the same way.
    EXPECT_EQ(run.out, "Installed " + std::string(word) + " at " + (models_ / name).string() +
                           " (" + models_tool::megabytes(fs::file_size(source)) + ").\n");
    EXPECT_TRUE(same_bytes(models_ / name, source));
  }
  EXPECT_EQ(directory_entries(models_).size(), 2u) << "no partial file left behind";

  auto again = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_NE(again.out.find("already installed"), std::string::npos) << again.out;
  // The loop above made one request for each of its two models; a third would mean the repeated
  // install had contacted the server.
  EXPECT_EQ(server_.requests().size(), 2u) << "an installed model is not fetched again";

  // The built-in worker's settings file is no ggml model but no damage either; a file
  // cut short is.
  {
    // The stream is a temporary that is closed at the end of the statement, so the contents are on
    // disk before the tool runs.
    std::ofstream(models_ / "ggml-tiny.bin") << "# tiny\nvocette-reference-worker recognition 1\n";
    const std::string whole = read_all(base);
    // The first 1000 bytes reach past the start of the file but end within the mel filters, which
    // is the reason the listing below has to give.
    std::ofstream(models_ / "ggml-small.bin", std::ios::binary) << whole.substr(0, 1000);
  }
  auto list = tool({"list"});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  // Words are padded to ten characters, and the padding matters: "base" takes six spaces and
  // "parakeet" two. Because the state must follow directly, "parakeet  installed" cannot match a
  // row that says "parakeet  not installed".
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
  // Removing a model that is not there is a failed operation with status 1, unlike a malformed
  // command line, which gives 2.
  auto gone = tool({"remove", "base"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, "vocette-models: base is not installed in " + models_.string() + ".\n");
  EXPECT_NE(tool({"list"}).out.find("base      not installed"), std::string::npos);
}

// Parakeet's ggml file goes into the directory the daemon's "parakeet" model names, with
// the same check and rename; a file of another kind is refused there too.
TEST_F(ModelsToolTest, InstallsParakeetIntoItsDirectory) {
  // The destination name follows from the word, not from the URL: the file is served below as
  // parakeet.bin and still has to arrive under this name.
  const fs::path dest = models_ / "parakeet-v3/ggml-parakeet-tdt-0.6b-v3.bin";
  server_.serve("whisper.bin", serve_base());
  auto refused = tool({"install", "parakeet", "--from", server_.url("whisper.bin")});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("is a Whisper model, not a Parakeet model"), std::string::npos)
      << refused.err;
  // Holds both when the directory was never made and when it was made and left empty; only a
  // leftover file, hidden or not, breaks it.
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
  // Has to be smaller than the test model, so that the first response really ends early. The same
  // number is then the offset the second request must ask for.
  const std::uint64_t cut = 3'000'000;
  struct Row {
    const char* what;
    bool server_resumes;
  };
  for (const Row row : {Row{"server honours Range", true}, Row{"server ignores Range", false}}) {
    SCOPED_TRACE(row.what);
    // Each row starts without a model or a partial file; otherwise the second row would find the
    // model installed by the first.
    fs::remove_all(models_);
    server_.ignore_ranges(!row.server_resumes);
    // Applies to the next response alone, so it must be set before the first install, and the
    // resuming request then runs to its end.
    server_.cut_next_response_after(cut);
    auto broken = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
    EXPECT_EQ(broken.exit_status, 1);
    EXPECT_NE(broken.err.find("run the same command again to resume it."), std::string::npos)
        << broken.err;
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
    EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin"));
    EXPECT_NE(tool({"list"}).out.find("base      partial"), std::string::npos);

    // Taken after the broken run, so the assertion below proves that resuming took exactly one
    // request and that back() is that request.
    const std::size_t before = server_.requests().size();
    auto resumed = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
    EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
    ASSERT_EQ(server_.requests().size(), before + 1);
    // The tool asks for the rest from byte 3,000,000 in both rows. When the server ignores this it
    // sends the file from byte 0, and the byte comparison below would fail if that were appended
    // to the bytes already there.
    EXPECT_EQ(server_.requests().back().range_start, std::optional<std::uint64_t>(cut));
    EXPECT_TRUE(same_bytes(models_ / "ggml-base.bin", base)) << resumed.err;
    EXPECT_EQ(directory_entries(models_), std::vector<std::string>{"ggml-base.bin"});
  }
}

// All rows install the same word into the same directory without cleaning up between them, so each
// one also relies on the previous one having left nothing behind.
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
    // The row's index, found by pointer subtraction, gives broken-0.bin, broken-1.bin and so on.
    // This needs the loop variable to be a reference; the address of a copy would not lie within
    // the array.
    const std::string name = "broken-" + std::to_string(&row - rows) + ".bin";
    // "missing" is a marker for this test and never reaches the generator. The name is simply not
    // registered with the server, which leads to the 404 answer.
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
    // One short sentence, without the path of a download file the user never named.
    EXPECT_LT(run.err.size(), 160u) << run.err;
    EXPECT_EQ(run.err.find(models_.string()), std::string::npos) << run.err;
    // A full stop followed by a space would mean a second sentence; the one that ends the message
    // is followed by a newline and does not match.
    EXPECT_EQ(run.err.find(". "), std::string::npos) << run.err;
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
    // The leading newline demands that the usage text starts a line of its own after something
    // else, so an error message has to come first.
    EXPECT_NE(run.err.find("\nUsage: vocette-models list [--json] | install WORD"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  auto version = tool({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "vocette-models " VOCETTE_VERSION "\n");
  auto help = tool({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("install WORD [--from URL]"), std::string::npos);
  // The command line is well formed here, so the refused URL counts as a failed operation with
  // status 1 and not as a usage error.
  auto not_http = tool({"install", "base", "--from", "file:///etc/passwd"});
  EXPECT_EQ(not_http.exit_status, 1);
  EXPECT_NE(not_http.err.find("is not an http or https URL"), std::string::npos);
}

// Every line a JSON object; the last one the outcome.
std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

TEST_F(ModelsToolTest, ListsAsJsonWithTheEngineEachFileHolds) {
  test::GgmlModelRecipe english;
  const fs::path base = generate("ggml-base.bin", english);
  fs::create_directories(models_);
  // Files are put in place directly and nothing is served in this test, so the listing has to work
  // from the disk and the tool's own knowledge.
  fs::copy_file(base, models_ / "ggml-base.bin");
  // tiny: the built-in engine's settings file; small: the same, with a better file
  // half-downloaded beside it.
  for (const char* name : {"ggml-tiny.bin", "ggml-small.bin"}) {
    std::ofstream(models_ / name) << "# built-in\nvocette-reference-worker recognition 1\n";
  }
  // The partial file's name is the model's name with a dot in front and ".part" behind. Its 4096
  // bytes are the partial_bytes expected below.
  std::ofstream(models_ / ".ggml-small.bin.part") << std::string(4096, 'x');
  // An empty directory must not make parakeet count as installed.
  fs::create_directories(models_ / "parakeet-v3");

  // A null location is an expected value, whereas null languages mean that the row leaves them
  // unchecked; parakeet's list is examined after the loop.
  struct Row {
    const char* word;
    const char* engine;
    const char* state;
    bool installed;
    nlohmann::json location;
    nlohmann::json languages;
  };
  const Row rows[] = {
      {"base", "whisper", "installed", true, "user", nlohmann::json::array({"en"})},
      {"tiny", "builtin", "built-in", true, "user", nlohmann::json::array({"en"})},
      // The built-in file still serves while a better one is half-downloaded.
      {"small", "builtin", "partial", true, "user", nlohmann::json::array({"en"})},
      {"silero", "speech-detection", "not installed", false, nullptr, nlohmann::json::array()},
      {"parakeet", "parakeet", "not installed", false, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    const nlohmann::json m = listed(row.word);
    EXPECT_EQ(m.value("engine", ""), row.engine);
    EXPECT_EQ(m.value("state", ""), row.state);
    // The fallback is the opposite of what is expected, so a missing key fails the check instead
    // of passing by chance.
    EXPECT_EQ(m.value("installed", !row.installed), row.installed);
    // The fallback "?" separates a missing key from one that is present and null; for models that
    // are not installed only the latter passes.
    EXPECT_EQ(m.value("location", nlohmann::json("?")), row.location);
    if (!row.languages.is_null()) {
      EXPECT_EQ(m.value("languages", nlohmann::json()), row.languages);
    }
  }
  EXPECT_EQ(listed("base").value("size_bytes", 0u), fs::file_size(base));
  EXPECT_EQ(listed("small").value("partial_bytes", 0u), 4096u);
  // The size of the complete download, as opposed to the 4096 bytes already there. No server is
  // involved, so the tool has to know this figure by itself.
  EXPECT_EQ(listed("small").value("download_bytes", 0u), 487'601'967u);
  const nlohmann::json parakeet = listed("parakeet").value("languages", nlohmann::json());
  EXPECT_EQ(parakeet.size(), 26u) << parakeet;
  EXPECT_NE(std::find(parakeet.begin(), parakeet.end(), "de"), parakeet.end());
  EXPECT_EQ(std::find(parakeet.begin(), parakeet.end(), "zh"), parakeet.end());

  test::GgmlModelRecipe many;
  many.vocab = "multilingual";
  // copy_file without an overwrite option fails when the target exists, so the English model has
  // to go first.
  fs::remove(models_ / "ggml-base.bin");
  fs::copy_file(generate("multi.bin", many), models_ / "ggml-base.bin");
  // A multilingual vocabulary is reported as the plain string "all", not as an array of codes.
  EXPECT_EQ(listed("base").value("languages", nlohmann::json()), "all");
  // The people's list says the same about the half-downloaded file.
  EXPECT_NE(tool({"list"}).out.find("small     partial"), std::string::npos);
}

TEST_F(ModelsToolTest, ReportsProgressAsJsonLinesFromTheModelsUrl) {
  const fs::path base = serve_base();
  // At 10 MB/s the test model of about 8 MB takes most of a second, which leaves time for several
  // progress lines.
  server_.limit_rate(10'000'000);
  const std::string host = server_.url("");
  auto run = tool({"install", "base", "--json-progress"}, {"VOCETTE_MODELS_URL=" + host});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = json_lines(run.out);
  // At least two progress lines and the outcome. This also guards the access to the last but one
  // line below.
  ASSERT_GE(lines.size(), 3u) << run.out;
  std::uint64_t last = 0;
  // Stops before the last line, which is the outcome and has no total or rate. Writing i + 1 <
  // size avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_GE(lines[i].value("bytes", 0u), last) << lines[i];
    last = lines[i].value("bytes", 0u);
    EXPECT_EQ(lines[i].value("total", 0u), fs::file_size(base)) << lines[i];
    EXPECT_TRUE(lines[i].contains("rate")) << lines[i];
  }
  EXPECT_GT(lines[lines.size() - 2].value("rate", 0.0), 0.0);
  EXPECT_EQ(lines.back(), (nlohmann::json{{"outcome", "installed"},
                                          {"path", (models_ / "ggml-base.bin").string()},
                                          {"bytes", fs::file_size(base)}}));
  // The base URL came from the environment without a file name, so the tool must have added the
  // name itself.
  EXPECT_EQ(server_.requests().back().path, "/ggml-base.bin");
  EXPECT_TRUE(same_bytes(models_ / "ggml-base.bin", base));

  auto again = tool({"install", "base", "--json-progress"}, {"VOCETTE_MODELS_URL=" + host});
  EXPECT_EQ(json_lines(again.out).back().value("outcome", ""), "already-installed");

  // Only http and https bases are taken; the failure is a JSON line as well.
  for (const char* base_url : {"file:///etc", "ftp://127.0.0.1/", "/tmp/models"}) {
    SCOPED_TRACE(base_url);
    // Uses small because base is installed by now, and a repeated install of it ends as
    // "already-installed".
    auto bad = tool({"install", "small", "--json-progress"},
                    {std::string("VOCETTE_MODELS_URL=") + base_url});
    EXPECT_EQ(bad.exit_status, 1);
    const auto out = json_lines(bad.out);
    ASSERT_EQ(out.size(), 1u) << bad.out;
    EXPECT_EQ(out[0].value("outcome", ""), "failed");
    EXPECT_NE(out[0].value("message", "").find("is not an http or https URL"), std::string::npos);
  }
}

// Started with pipes, interrupted with `signal` once the first bytes have arrived.
struct Interrupted {
  std::string out;
  std::string err;
  // Stays -1 when the child could not be started or was killed by the signal instead of exiting,
  // so a check for 128 plus the signal proves that the tool handled the signal itself.
  int exit_status = -1;
};

// Expects args to install base and env to begin with the HOME entry, since the path to watch is
// built from both assumptions. The pointer arrays borrow the strings of args and env, which must
// stay unchanged until the child is spawned.
Interrupted interrupt_download(const std::vector<std::string>& args,
                               const std::vector<std::string>& env, int signal) {
  Interrupted result;
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // Replaces the child's whole environment, so nothing from the test runner's own environment
  // leaks in. The cast only satisfies the signature.
  g_subprocess_launcher_set_environ(launcher, const_cast<char**>(envp.data()));
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!child) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  // The partial file grows from the first slice on: wait for it, then interrupt.
  const fs::path partial = fs::path(env[0].substr(5)) / ".local/share/brenvik-whisper/models" /
                           ".ggml-base.bin.part";
  // Waits at most 200 times 20 ms, about four seconds, and then sends the signal in any case; the
  // caller's check of partial_bytes shows whether anything had arrived.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    // For a missing file file_size returns the largest possible value and sets ec, so the size
    // alone would end the wait at once. The call comes first in the condition because ec is only
    // meaningful after it.
    if (fs::file_size(partial, ec) > 0 && !ec) break;
    g_usleep(20'000);
  }
  g_subprocess_send_signal(child, signal);
  char* out = nullptr;
  char* err = nullptr;
  // Reads both pipes to their end and waits for the child, so the signal must be sent before this
  // call. Draining them together keeps the child from blocking on a full pipe.
  if (g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, &err, &error)) {
    result.out = out ? out : "";
    result.err = err ? err : "";
    // GLib allows the exit status to be asked for only when the child exited normally, hence the
    // check first.
    if (g_subprocess_get_if_exited(child)) result.exit_status = g_subprocess_get_exit_status(child);
  } else {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_object_unref(child);
  return result;
}

TEST_F(ModelsToolTest, AnInterruptedDownloadSaysHowToResumeAndKeepsItsBytes) {
  const fs::path base = serve_base();
  server_.limit_rate(1'000'000);  // the 8 MB test model takes seconds
  struct Row {
    const char* what;
    bool json;
    int signal;
  };
  for (const Row row : {Row{"Ctrl-C on a terminal run", false, SIGINT},
                        Row{"a program cancels", true, SIGTERM}}) {
    SCOPED_TRACE(row.what);
    // Without this the second row would find the first row's partial file, and interrupt_download
    // would send its signal before the new run had fetched anything.
    fs::remove_all(models_);
    std::vector<std::string> args{MODELS_TOOL_PATH, "install", "base", "--from",
                                  server_.url("ggml-base.bin")};
    if (row.json) args.push_back("--json-progress");
    const Interrupted run = interrupt_download(args, environment(), row.signal);
    // The shell convention for a signal: 130 for SIGINT, which is 2, and 143 for SIGTERM, which is
    // 15.
    EXPECT_EQ(run.exit_status, 128 + row.signal);
    const std::string said = "The download of base was interrupted; run the same command "
                             "again to resume it.";
    if (row.json) {
      const auto lines = json_lines(run.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), (nlohmann::json{{"outcome", "interrupted"}, {"message", said}}));
    } else {
      // A person gets the message on stderr and a program gets the same sentence as the last JSON
      // line on stdout.
      EXPECT_EQ(run.err, "vocette-models: " + said + "\n");
    }
    EXPECT_FALSE(fs::exists(models_ / "ggml-base.bin")) << "no model from a cut download";
    const nlohmann::json m = listed("base");
    EXPECT_EQ(m.value("state", ""), "partial");
    EXPECT_GT(m.value("partial_bytes", 0u), 0u);
  }
  server_.limit_rate(0);
  // Continues from the partial file of the last row, which the loop leaves in place. A request
  // without a range counts as offset 0 below and so fails the check.
  auto resumed = tool({"install", "base", "--from", server_.url("ggml-base.bin")});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_GT(server_.requests().back().range_start.value_or(0), 0u);
  EXPECT_TRUE(same_bytes(models_ / "ggml-base.bin", base));
}

TEST(ProgressBar, DrawsShareAndMegabytes) {
  struct Row {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::string line;
  };
  // A megabyte is 1,000,000 bytes here. With a width of 10 each cell stands for a full tenth: 25%
  // is 2.5 cells and draws two, so a cell appears only once it is complete.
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
  // With a rate: the speed, and the time left when the end is known.
  EXPECT_EQ(models_tool::render_progress(50'000'000, 200'000'000, 10, 2'500'000.0),
            "[##--------]  25%  50.0 MB of 200.0 MB  2.5 MB/s, 1:00 left");
  // Without a total there is no end to count towards, so the speed stands alone.
  EXPECT_EQ(models_tool::render_progress(12'345'678, std::nullopt, 10, 1'000'000.0),
            "12.3 MB  1.0 MB/s");
  // Hours appear once they are needed. The remaining 199,999,999,900 bytes take 199,999.9999
  // seconds, and the expected 55:33:20 is 200,000 seconds, so the fraction must not be cut off.
  EXPECT_TRUE(models_tool::render_progress(100, 200'000'000'000, 10, 1'000'000.0)
                  .ends_with("  1.0 MB/s, 55:33:20 left"));
}

}  // namespace
}  // namespace vocette
