// SPDX-License-Identifier: GPL-3.0-or-later
#include "model_manager.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "download.h"
#include "ggml_model.h"
#include "progress_bar.h"
#include "raii.h"

namespace vocette::models_tool {
namespace {

namespace fs = std::filesystem;

// Lists, installs and removes catalogue models in the user's directory, with the system directory
// only read. Listing examines each entry's file and any partial download beside it, then prints a
// table or JSON. Installing downloads into a hidden partial file under a lock, checks its content
// and only then renames it into place, so an unfinished model never appears under the final name.
// The public functions return an exit status, and failures go through one helper that also answers
// programs in JSON.
constexpr int kBarWidth = 30;

std::string kind_words(GgmlModelKind kind) {
  switch (kind) {
    case GgmlModelKind::SileroDetection:
      return "Silero speech-detection model";
    case GgmlModelKind::ParakeetRecognition:
      return "Parakeet model";
    case GgmlModelKind::WhisperRecognition:
      break;
  }
  // Reached by the Whisper case, which leaves the switch.
  return "Whisper model";
}

// What a check says of the file at `path`, from just after the path: " is cut short
// ...", " lacks the token ...", or ": <error>." for a file that could not be read.
std::string after_path(const std::string& said, const std::string& path) {
  const auto at = said.find(path);
  // A message that does not name the file is quoted whole.
  if (at == std::string::npos) return " is not usable: " + said;
  const std::string rest = said.substr(at + path.size());
  // ": Permission denied." becomes " cannot be read: Permission denied.", while " is cut short"
  // already reads as the rest of a sentence.
  return rest.starts_with(":") ? " cannot be read" + rest : rest;
}

// Returns the exit status, so callers can report and leave in one statement. In JSON mode the
// sentence goes to both streams: one for a person, one for the program.
int fail(const Output& io, const std::string& sentence) {
  std::fprintf(io.err, "vocette-models: %s\n", sentence.c_str());
  if (io.json) {
    std::fprintf(io.out, "%s\n",
                 nlohmann::json{{"outcome", "failed"}, {"message", sentence}}.dump().c_str());
    std::fflush(io.out);
  }
  return 1;
}

void succeed(const Output& io, const char* outcome, const std::filesystem::path& path,
             std::uint64_t bytes) {
  // The wording for people differs by command, so callers print it themselves.
  if (!io.json) return;
  std::fprintf(io.out, "%s\n",
               nlohmann::json{{"outcome", outcome}, {"path", path.string()}, {"bytes", bytes}}
                   .dump()
                   .c_str());
}

// Beside the model file, so that the last step is a rename within one directory.
fs::path partial_path(const ModelDirectories& dirs, const CatalogueEntry& e) {
  const fs::path dest = dirs.user / e.entry;
  // "ggml-base.bin" gives ".ggml-base.bin.part". An entry with a directory in it keeps its partial
  // file inside that directory.
  return dest.parent_path() / ("." + dest.filename().string() + ".part");
}

// Where a model is: the user's entry when present, else the system one when present,
// else where `install` would put it.
struct Location {
  fs::path path;
  bool present = false;
};

Location locate(const CatalogueEntry& e, const ModelDirectories& dirs) {
  // The user's directory comes first, so a personal copy hides the system-wide one.
  for (const fs::path& dir : {dirs.user, dirs.system}) {
    std::error_code ec;
    // Follows symbolic links: a link to a regular file counts as present, a dangling one does not.
    const fs::file_status st = fs::status(dir / e.entry, ec);
    if (!ec && fs::is_regular_file(st)) {
      return {dir / e.entry, true};
    }
  }
  return {dirs.user / e.entry, false};
}

std::uint64_t size_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // An unreadable size is shown as 0 rather than ending the listing.
  return ec ? 0 : size;
}

// The settings files the built-in reference worker reads in place of a model: text
// naming the worker near the top, padded past the size of a broken download.
bool reference_settings_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Shrinks to what was really read; a file that cannot be opened leaves an empty head, which
  // matches nothing.
  head.resize(static_cast<std::size_t>(in.gcount()));
  // The name must begin a line, either the first one or one after a newline.
  return head.find("\nvocette-reference-worker ") != std::string::npos ||
         head.starts_with("vocette-reference-worker ");
}

// Reports download progress: the bar on a terminal, or JSON lines for a program, at
// most ten times a second and always at the end. The rate is over this run only, so
// a resumed download does not count the bytes it already had.
class ProgressLine {
 public:
  explicit ProgressLine(const Output& io) : io_(io) {}
  // Leaving the scope moves the cursor off the bar, so the next message starts on a line of its
  // own.
  ~ProgressLine() { finish(); }

  void update(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!io_.progress_bar && !io_.json) return;
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
      // Bytes from an earlier attempt are part of the first report. Starting at 40 MB and standing
      // at 60 MB after 10 seconds is a rate of 2 MB/s, not 6.
      start_done_ = done;
    }
    // The closing report skips the 100 ms limit, so a known total is seen to be reached.
    const bool last = total && done >= *total;
    if (drawn_ && !last && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::optional<double> rate;
    // Over a shorter time the division would give wild numbers, or divide by zero on the first
    // call.
    if (seconds >= 0.2) rate = static_cast<double>(done - start_done_) / seconds;
    if (io_.json) {
      nlohmann::json line = {{"bytes", done}, {"total", nullptr}, {"rate", rate.value_or(0.0)}};
      if (total) line["total"] = *total;
      std::fprintf(io_.out, "%s\n", line.dump().c_str());
      // Output to a pipe is buffered in full blocks; without the flush a reading program would get
      // its progress late and in bursts.
      std::fflush(io_.out);
      return;
    }
    // Returns to the start of the line and clears what a longer earlier bar left behind.
    std::fprintf(io_.err, "\r%s\033[K", render_progress(done, total, kBarWidth, rate).c_str());
    std::fflush(io_.err);
  }

  void finish() {
    if (drawn_ && !io_.json) std::fputc('\n', io_.err);
    // Keeps a second call, such as the one from the destructor, from adding another newline.
    drawn_ = false;
  }

 private:
  const Output& io_;
  bool drawn_ = false;
  bool started_ = false;
  std::uint64_t start_done_ = 0;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point last_draw_{};
};

// What an interrupted download prints before the process ends: the bytes so far stay
// in the partial file, and the user must learn that running again resumes.
struct InterruptNotice {
  int fd = -1;
  std::array<char, 512> text{};
  std::size_t length = 0;
};
InterruptNotice g_interrupt_notice;  // read by the signal handler only

// Only write and _exit are called, both allowed in a signal handler. The status follows the
// shell's convention, so SIGINT, signal 2, gives 130. No destructor runs; the kernel closes the
// partial file and releases its lock.
extern "C" void on_interrupt(int signal) {
  const InterruptNotice& n = g_interrupt_notice;
  if (n.fd >= 0 && n.length > 0) {
    [[maybe_unused]] const ssize_t written = ::write(n.fd, n.text.data(), n.length);
  }
  ::_exit(128 + signal);
}

void announce_interrupts(const Output& io, const std::string& word) {
  const std::string sentence =
      "The download of " + word + " was interrupted; run the same command again to resume it.";
  // With a bar on screen the text begins with a newline, since the process ends without
  // ProgressLine finishing its line.
  const std::string text =
      io.json ? nlohmann::json{{"outcome", "interrupted"}, {"message", sentence}}.dump() + "\n"
              : std::string(io.progress_bar ? "\n" : "") + "vocette-models: " + sentence + "\n";
  // The notice is filled in completely before the handlers are installed, so they cannot find it
  // half written.
  InterruptNotice& n = g_interrupt_notice;
  // A sentence longer than the 512-byte buffer is cut, not written past its end.
  n.length = std::min(text.size(), n.text.size());
  std::memcpy(n.text.data(), text.data(), n.length);
  n.fd = ::fileno(io.json ? io.out : io.err);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Restores the default action, so a later signal ends the process without promising a resumable
// download.
void quiet_interrupts() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// The engine that would read a model, as its file's content decides it.
enum class Engine { BuiltIn, Whisper, Parakeet, SpeechDetection };

const char* engine_word(Engine engine) {
  switch (engine) {
    case Engine::BuiltIn: return "builtin";
    case Engine::Whisper: return "whisper";
    case Engine::Parakeet: return "parakeet";
    case Engine::SpeechDetection: return "speech-detection";
  }
  return "";
}

// Everything the listing says about one model. The state is for display and may be "partial" while
// a working file is in place, which is why usable is kept separately.
struct ModelReport {
  std::string state = "not installed";
  std::string detail;  // why a model is damaged
  Location where;
  bool system = false;  // the path is the system-wide copy
  std::uint64_t size = 0;
  std::optional<std::uint64_t> partial;  // bytes of an interrupted download
  Engine engine = Engine::Whisper;
  bool multilingual = true;
  bool usable = false;  // the file in place serves, whatever a partial beside it
};

// Combines where the file is, what it contains and whether a download was left unfinished. The
// engine is first guessed from the catalogue and corrected if the file turns out to be the
// built-in worker's settings.
ModelReport examine(const CatalogueEntry& e, const ModelDirectories& dirs) {
  ModelReport r;
  r.where = locate(e, dirs);
  r.system = r.where.present && r.where.path.parent_path() == dirs.system;
  if (e.kind == GgmlModelKind::ParakeetRecognition) r.engine = Engine::Parakeet;
  else if (e.kind == GgmlModelKind::SileroDetection) r.engine = Engine::SpeechDetection;
  {
    std::error_code ec;
    // Looked for even when no model file exists, since the partial file may be all there is; an
    // error here simply means there is none.
    const auto partial = fs::file_size(partial_path(dirs, e), ec);
    if (!ec) r.partial = partial;
  }
  if (!r.where.present) {
    if (r.partial) r.state = "partial";
    return r;
  }
  r.size = size_on_disk(r.where.path);
  auto info = inspect_ggml_model(r.where.path.string());
  // The text search runs only for a file that failed the model check and lacks the ggml magic, so
  // a broken real model is reported as damaged instead of built-in.
  if (!info && !has_ggml_magic(r.where.path.string()) && reference_settings_file(r.where.path)) {
    r.state = "built-in";
    r.engine = Engine::BuiltIn;
    r.multilingual = false;
  } else if (!info) {
    r.state = "damaged";
    r.detail = info.error();
  } else if (info->kind != e.kind) {
    r.state = "damaged";
    r.detail = "It holds a " + kind_words(info->kind) + ", not a " + kind_words(e.kind) + ".";
  } else {
    r.state = "installed";
    r.multilingual = info->multilingual;
  }
  // Must be settled before the next step can overwrite the state with "partial".
  r.usable = r.state == "installed" || r.state == "built-in";
  // An interrupted download of a better file says more than the file it would replace.
  if (r.partial && r.state != "installed") r.state = "partial";
  return r;
}

nlohmann::json languages_json(const ModelReport& r) {
  switch (r.engine) {
    case Engine::SpeechDetection:
      // Speech detection recognises no words, so its list is empty. The other answers are a list
      // of codes or the single word "all".
      return nlohmann::json::array();
    case Engine::Parakeet: {
      // The engine's own answer, asked for every code it could know.
      nlohmann::json codes = nlohmann::json::array({"auto"});
      // Tries all 26 times 26, or 676, two-letter codes.
      for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
          const std::string code{a, b};
          if (parakeet_supports_language(code)) codes.push_back(code);
        }
      }
      return codes;
    }
    case Engine::BuiltIn:
    case Engine::Whisper:
      return r.multilingual ? nlohmann::json("all") : nlohmann::json::array({"en"});
  }
  return nullptr;
}

}  // namespace

int list_models(const ModelDirectories& dirs, const Output& io) {
  if (io.json) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& e : catalogue()) {
      const ModelReport r = examine(e, dirs);
      nlohmann::json m = {
          {"word", e.word},
          {"engine", engine_word(r.engine)},
          {"state", r.state},
          {"installed", r.usable},
          {"location", r.where.present ? nlohmann::json(r.system ? "system" : "user") : nullptr},
          {"path", r.where.path.string()},
          {"size_bytes", r.size},
          {"partial_bytes", r.partial.value_or(0)},
          {"download_bytes", e.download_bytes ? nlohmann::json(e.download_bytes) : nullptr},
          {"downloadable", !e.source.empty()},
          {"languages", languages_json(r)},
      };
      // The key is present only when there is something to explain.
      if (!r.detail.empty()) m["detail"] = r.detail;
      models.push_back(std::move(m));
    }
    std::fprintf(io.out, "%s\n", nlohmann::json{{"models", models}}.dump(2).c_str());
    // A failed flush, for instance on a full disk, makes the command fail instead of passing off a
    // cut listing as complete.
    return std::fflush(io.out) == 0 ? 0 : 1;
  }
  std::fprintf(io.out, "%-9s %-14s %10s  %s\n", "MODEL", "STATE", "SIZE", "PATH");
  for (const auto& e : catalogue()) {
    const ModelReport r = examine(e, dirs);
    std::string size = r.where.present ? megabytes(r.size) : "-";
    // Shows the bytes fetched so far, even when another file is in place at the path printed
    // beside it.
    if (r.state == "partial") size = megabytes(*r.partial);
    // A string_view carries no promise of a terminating zero, which %s needs, so the word is
    // copied first.
    std::fprintf(io.out, "%-9s %-14s %10s  %s\n", std::string(e.word).c_str(), r.state.c_str(),
                 size.c_str(), r.where.path.c_str());
    if (!r.detail.empty()) std::fprintf(io.out, "          %s\n", r.detail.c_str());
  }
  return std::fflush(io.out) == 0 ? 0 : 1;
}

int install_model(const std::string& word, const std::optional<std::string>& from,
                  const std::optional<std::string>& models_url, const ModelDirectories& dirs,
                  const Output& io) {
  const CatalogueEntry* e = find_entry(word);
  if (!e) return fail(io, "There is no model called \"" + word + "\".");
  const fs::path dest = dirs.user / e->entry;
  // Only the user's directory counts here: a system-wide copy does not stop a personal install. A
  // damaged file or one of another kind falls through and is replaced by the rename at the end.
  if (auto info = inspect_ggml_model(dest.string()); info && info->kind == e->kind) {
    if (io.json) succeed(io, "already-installed", dest, info->file_bytes);
    else std::fprintf(io.out, "%s is already installed at %s.\n", word.c_str(), dest.c_str());
    return 0;
  }
  std::string url = std::string(e->source);
  // An explicit address wins over the environment's base address, which wins over the catalogue's.
  if (from) {
    url = *from;
  } else if (models_url) {
    if (!downloadable_address(*models_url)) {
      return fail(io, "VOCETTE_MODELS_URL \"" + *models_url + "\" is not an http or https URL.");
    }
    url = *models_url + (models_url->ends_with('/') ? "" : "/") + std::string(e->entry);
  }
  if (!downloadable_address(url)) {
    return fail(io, "The address \"" + url + "\" is not an http or https URL.");
  }
  const fs::path dest_dir = dest.parent_path();
  if (g_mkdir_with_parents(dest_dir.c_str(), 0755) != 0) {
    return fail(io, "Cannot create the model directory " + dest_dir.string() + ": " +
                        std::strerror(errno) + ".");
  }

  const fs::path partial = partial_path(dirs, *e);
  // There is no O_TRUNC, because the bytes already in the file are what a resumed download builds
  // on. O_NOFOLLOW makes the open fail if the name is a symbolic link.
  UniqueFd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return fail(io, "Cannot create the download file " + partial.string() + ": " +
                        std::strerror(errno) + ".");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(io, "The download file " + partial.string() + " is not a regular file.");
  }
  // Two processes appending to one file would mix their bytes. The lock does not wait, so the
  // second one fails at once, and it lasts as long as the descriptor is open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(io, "Another vocette-models is already installing " + word + ".");
  }
  const auto forget_partial = [&] { ::unlink(partial.c_str()); };

  std::expected<std::uint64_t, std::string> fetched;
  // The notice is in place before the first byte is requested.
  announce_interrupts(io, word);
  {
    // The inner scope ends the progress line before any result or error is printed.
    ProgressLine line(io);
    fetched = download_into(
        url, fd.get(), "vocette-models/" VOCETTE_VERSION,
        [&](std::uint64_t done, std::optional<std::uint64_t> total) { line.update(done, total); });
  }
  // From here on the download is whole: an interrupt only loses the check.
  quiet_interrupts();
  if (!fetched) {
    // Keep what arrived for the next attempt; an empty file would only be litter.
    if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) forget_partial();
    return fail(io, fetched.error());
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing content.
  if (::fsync(fd.get()) != 0) {
    forget_partial();
    return fail(io, "Cannot write the downloaded model to disk: " +
                        std::string(std::strerror(errno)) + ".");
  }

  // One short sentence: the check names the download file, which the user never asked for.
  auto info = inspect_ggml_model(partial.string());
  if (!info) {
    // A whole file that fails the check cannot be mended by resuming, so it is deleted and the
    // next attempt starts from nothing.
    forget_partial();
    return fail(io, "The download was deleted: it" + after_path(info.error(), partial.string()));
  }
  if (info->kind != e->kind) {
    forget_partial();
    return fail(io, "The download was deleted: it is a " + kind_words(info->kind) + ", not a " +
                        kind_words(e->kind) + ".");
  }
  // Within one directory the rename replaces an old file in a single step, so a reader sees either
  // the old model or the new one.
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    // The unlink that follows may change errno, so the reason is saved first.
    const int saved = errno;
    forget_partial();
    return fail(io, "Cannot move the downloaded model to " + dest.string() + ": " +
                        std::strerror(saved) + ".");
  }
  // The rename itself must survive a crash too.
  if (UniqueFd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  if (io.json) {
    succeed(io, "installed", dest, *fetched);
  } else {
    std::fprintf(io.out, "Installed %s at %s (%s).\n", word.c_str(), dest.c_str(),
                 megabytes(*fetched).c_str());
  }
  return 0;
}

// Deletes the partial download and the model file from the user's directory. Having removed only a
// partial download is still a success.
int remove_model(const std::string& word, const ModelDirectories& dirs, const Output& io) {
  const CatalogueEntry* e = find_entry(word);
  if (!e) return fail(io, "There is no model called \"" + word + "\".");
  const fs::path path = dirs.user / e->entry;
  std::error_code ec;
  const bool had_partial = fs::remove(partial_path(dirs, *e), ec);
  // Looks at the link itself, not its target, so even a dangling link is found and only the link
  // is removed.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    if (had_partial) {
      std::fprintf(io.out, "Removed the partial download of %s.\n", word.c_str());
      return 0;
    }
    const fs::path system = dirs.system / e->entry;
    // Tells a user who has just seen the model in the listing why there is nothing here to remove.
    if (fs::exists(system, ec)) {
      return fail(io, word + " is installed for all users at " + system.string() +
                          ", which vocette-models leaves alone.");
    }
    return fail(io, word + " is not installed in " + dirs.user.string() + ".");
  }
  // Stops here because remove_all below would delete a directory with all its contents.
  if (fs::is_directory(st)) {
    return fail(io, path.string() + " is a directory, not a model file; remove it yourself.");
  }
  fs::remove_all(path, ec);
  if (ec) return fail(io, "Cannot remove " + path.string() + ": " + ec.message() + ".");
  std::fprintf(io.out, "Removed %s (%s).\n", word.c_str(), path.c_str());
  return 0;
}

}  // namespace vocette::models_tool
