#include "model_manager.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "catalogue.h"
#include "download.h"
#include "ggml_model.h"
#include "progress_bar.h"
#include "raii.h"

namespace vocette::models_tool {
namespace {

namespace fs = std::filesystem;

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
  return "Whisper model";
}

std::string without_period(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

int fail(const Output& io, const std::string& sentence) {
  std::fprintf(io.err, "vocette-models: %s\n", sentence.c_str());
  return 1;
}

// Beside the model file, so that the last step is a rename within one directory.
fs::path partial_path(const ModelDirectories& dirs, const CatalogueEntry& e) {
  const fs::path dest = dirs.user / e.entry;
  return dest.parent_path() / ("." + dest.filename().string() + ".part");
}

// Where a model is: the user's entry when present, else the system one when present,
// else where `install` would put it.
struct Location {
  fs::path path;
  bool present = false;
};

Location locate(const CatalogueEntry& e, const ModelDirectories& dirs) {
  for (const fs::path& dir : {dirs.user, dirs.system}) {
    std::error_code ec;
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
  return ec ? 0 : size;
}

// The settings files the built-in reference worker reads in place of a model: text
// naming the worker near the top, padded past the size of a broken download.
bool reference_settings_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("\nvocette-reference-worker ") != std::string::npos ||
         head.starts_with("vocette-reference-worker ");
}

// Draws the bar on a terminal at most ten times a second, and always at the end.
class ProgressLine {
 public:
  explicit ProgressLine(const Output& io) : io_(io) {}
  ~ProgressLine() { finish(); }

  void update(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (!io_.progress_bar) return;
    const auto now = std::chrono::steady_clock::now();
    const bool last = total && done >= *total;
    if (drawn_ && !last && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    drawn_ = true;
    std::fprintf(io_.err, "\r%s", render_progress(done, total, kBarWidth).c_str());
    std::fflush(io_.err);
  }

  void finish() {
    if (drawn_) std::fputc('\n', io_.err);
    drawn_ = false;
  }

 private:
  const Output& io_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

int list_models(const ModelDirectories& dirs, const Output& io) {
  std::fprintf(io.out, "%-9s %-14s %10s  %s\n", "MODEL", "STATE", "SIZE", "PATH");
  for (const auto& e : catalogue()) {
    const Location where = locate(e, dirs);
    std::string state = "not installed";
    std::string detail;
    std::string size = "-";
    if (where.present) {
      size = megabytes(size_on_disk(where.path));
      auto info = inspect_ggml_model(where.path.string());
      if (!info && !has_ggml_magic(where.path.string()) && reference_settings_file(where.path)) {
        state = "built-in";
      } else if (!info) {
        state = "damaged";
        detail = info.error();
      } else if (info->kind != e.kind) {
        state = "damaged";
        detail = "It holds a " + kind_words(info->kind) + ", not a " + kind_words(e.kind) + ".";
      } else {
        state = "installed";
      }
    } else {
      std::error_code ec;
      const auto partial = fs::file_size(partial_path(dirs, e), ec);
      if (!ec) {
        state = "partial";
        size = megabytes(partial);
      }
    }
    std::fprintf(io.out, "%-9s %-14s %10s  %s\n", std::string(e.word).c_str(), state.c_str(),
                 size.c_str(), where.path.c_str());
    if (!detail.empty()) std::fprintf(io.out, "          %s\n", detail.c_str());
  }
  return std::fflush(io.out) == 0 ? 0 : 1;
}

int install_model(const std::string& word, const std::optional<std::string>& from,
                  const ModelDirectories& dirs, const Output& io) {
  const CatalogueEntry* e = find_entry(word);
  if (!e) return fail(io, "There is no model called \"" + word + "\".");
  const fs::path dest = dirs.user / e->entry;
  if (auto info = inspect_ggml_model(dest.string()); info && info->kind == e->kind) {
    std::fprintf(io.out, "%s is already installed at %s.\n", word.c_str(), dest.c_str());
    return 0;
  }
  const std::string url = from ? *from : std::string(e->source);
  if (!downloadable_address(url)) {
    return fail(io, "The address \"" + url + "\" is not an http or https URL.");
  }
  const fs::path dest_dir = dest.parent_path();
  if (g_mkdir_with_parents(dest_dir.c_str(), 0755) != 0) {
    return fail(io, "Cannot create the model directory " + dest_dir.string() + ": " +
                        std::strerror(errno) + ".");
  }

  const fs::path partial = partial_path(dirs, *e);
  UniqueFd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    return fail(io, "Cannot create the download file " + partial.string() + ": " +
                        std::strerror(errno) + ".");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(io, "The download file " + partial.string() + " is not a regular file.");
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(io, "Another vocette-models is already installing " + word + ".");
  }
  const auto forget_partial = [&] { ::unlink(partial.c_str()); };

  std::expected<std::uint64_t, std::string> fetched;
  {
    ProgressLine line(io);
    fetched = download_into(
        url, fd.get(), "vocette-models/" VOCETTE_VERSION,
        [&](std::uint64_t done, std::optional<std::uint64_t> total) { line.update(done, total); });
  }
  if (!fetched) {
    // Keep what arrived for the next attempt; an empty file would only be litter.
    if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) forget_partial();
    return fail(io, fetched.error());
  }
  if (::fsync(fd.get()) != 0) {
    forget_partial();
    return fail(io, "Cannot write the downloaded model to disk: " +
                        std::string(std::strerror(errno)) + ".");
  }

  auto info = inspect_ggml_model(partial.string());
  if (!info) {
    forget_partial();
    return fail(io, "The file downloaded from " + url + " is not a usable " + kind_words(e->kind) +
                        " and was deleted (" + without_period(info.error()) + ").");
  }
  if (info->kind != e->kind) {
    forget_partial();
    return fail(io, "The file downloaded from " + url + " is a " + kind_words(info->kind) +
                        ", not a " + kind_words(e->kind) + ", and was deleted.");
  }
  if (::rename(partial.c_str(), dest.c_str()) != 0) {
    const int saved = errno;
    forget_partial();
    return fail(io, "Cannot move the downloaded model to " + dest.string() + ": " +
                        std::strerror(saved) + ".");
  }
  // The rename itself must survive a crash too.
  if (UniqueFd dir(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  std::fprintf(io.out, "Installed %s at %s (%s).\n", word.c_str(), dest.c_str(),
               megabytes(*fetched).c_str());
  return 0;
}

int remove_model(const std::string& word, const ModelDirectories& dirs, const Output& io) {
  const CatalogueEntry* e = find_entry(word);
  if (!e) return fail(io, "There is no model called \"" + word + "\".");
  const fs::path path = dirs.user / e->entry;
  std::error_code ec;
  const bool had_partial = fs::remove(partial_path(dirs, *e), ec);
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    if (had_partial) {
      std::fprintf(io.out, "Removed the partial download of %s.\n", word.c_str());
      return 0;
    }
    const fs::path system = dirs.system / e->entry;
    if (fs::exists(system, ec)) {
      return fail(io, word + " is installed for all users at " + system.string() +
                          ", which vocette-models leaves alone.");
    }
    return fail(io, word + " is not installed in " + dirs.user.string() + ".");
  }
  if (fs::is_directory(st)) {
    return fail(io, path.string() + " is a directory, not a model file; remove it yourself.");
  }
  fs::remove_all(path, ec);
  if (ec) return fail(io, "Cannot remove " + path.string() + ": " + ec.message() + ".");
  std::fprintf(io.out, "Removed %s (%s).\n", word.c_str(), path.c_str());
  return 0;
}

}  // namespace vocette::models_tool
