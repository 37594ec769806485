// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/cache.h"

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagnostics/bounded_json.h"
#include "diagnostics/diagnostics.h"
#include "raii.h"
#include "tuning/read_bounded.h"

namespace vocette {

// Remembers the chosen back end and thread count between runs in one JSON file. Loading goes from
// size-limited bytes through the JSON parser to a checked selection; storing goes the other way,
// through a temporary file and a rename. Both directions share this check, so a selection that may
// not be stored is not accepted from disk either. The selection is handed back even when the
// stored key or policy is out of date; what depends on them is whether the measurements are filled
// into the PerformanceCache as well.
bool is_valid_selection(const BackendSelection& selection) {
  return (selection.backend == "cpu" || selection.backend == "gpu") && selection.threads >= 1 &&
         selection.threads <= 256;
}

std::optional<BackendSelection> selection_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto backend = value.find("backend");
  const auto threads = value.find("threads");
  if (backend == value.end() || threads == value.end() || !backend->is_string() ||
      !threads->is_number_integer()) {
    return std::nullopt;
  }
  // The range is tested in the number's own signedness and before the narrowing cast below.
  // Otherwise 4294967297 would become 1 thread when cut to 32 bits and pass as valid.
  const bool in_range =
      threads->is_number_unsigned()
          ? threads->get<std::uint64_t>() >= 1 && threads->get<std::uint64_t>() <= 256
          : threads->get<std::int64_t>() >= 1 && threads->get<std::int64_t>() <= 256;
  if (!in_range) return std::nullopt;
  BackendSelection selection{backend->get<std::string>(),
                             static_cast<std::uint32_t>(threads->get<std::int64_t>())};
  // The thread count is already known to fit, so this turns away back end names other than "cpu"
  // and "gpu".
  if (!is_valid_selection(selection)) return std::nullopt;
  return selection;
}

nlohmann::json selection_to_json(const BackendSelection& selection) {
  return nlohmann::json{{"backend", selection.backend}, {"threads", selection.threads}};
}

std::filesystem::path default_cache_path() {
  return std::filesystem::path(g_get_user_cache_dir()) / "brenvik-whisper" / "performance.json";
}

std::string cache_key(std::string_view fingerprint, std::uint32_t tuning_generation,
                      std::string_view language, std::uint32_t thread_limit) {
  // Fingerprint "ab", generation 3, language "en" and limit 8 give the text "ab:3:en:8", which is
  // then hashed. A change in one of the four parts therefore leads to a different key.
  std::string text(fingerprint);
  text += ':';
  text += std::to_string(tuning_generation);
  text += ':';
  text += language;
  text += ':';
  text += std::to_string(thread_limit);
  return sha256_hex(text);
}

std::optional<BackendSelection> load_cached_selection(PerformanceCache& cache, std::string_view key,
                                                      unsigned usable_processors) {
  // Cleared before anything can fail, so an early return cannot leave the measurements of a
  // previous load behind.
  cache.loaded_measurements.clear();
  auto bytes = read_bounded(cache.path, kCacheFileLimit);
  if (!bytes) return std::nullopt;
  auto document = parse_bounded_json(as_text(*bytes));
  if (!document || !document->is_object()) return std::nullopt;
  const auto selected = document->find("selected");
  if (selected == document->end()) return std::nullopt;
  auto selection = selection_from_json(*selected);
  if (!selection) return std::nullopt;

  // An unknown count of 0 is taken as 1; lowering the threads to 0 would produce a selection that
  // is_valid_selection rejects.
  const unsigned processors = usable_processors == 0 ? 1 : usable_processors;
  const auto policy = document->find("policy");
  const auto fingerprint = document->find("fingerprint");
  const bool policy_matches =
      policy != document->end() && policy->is_number_integer() && *policy == kTuningPolicyVersion;
  const bool key_matches = fingerprint != document->end() && fingerprint->is_string() &&
                           fingerprint->get_ref<const std::string&>() == key;
  // This compares the stored thread count, so it must run before the count is lowered below. With
  // 16 threads stored and 8 processors usable, the caller gets the selection with 8 threads but no
  // measurements, since those were taken under other conditions.
  if (policy_matches && key_matches && selection->threads <= processors) {
    const auto measurements = document->find("measurements");
    if (measurements != document->end() && measurements->is_array()) {
      for (const auto& m : *measurements) {
        if (m.is_object()) cache.loaded_measurements.push_back(sanitize_measurement(m));
      }
    }
  }
  if (selection->threads > processors) selection->threads = processors;
  return selection;
}

namespace {

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

std::expected<void, std::string> store_selection(const PerformanceCache& cache,
                                                 std::string_view key,
                                                 const BackendSelection& selection,
                                                 const std::vector<nlohmann::json>& measurements) {
  if (!is_valid_selection(selection)) return std::unexpected(std::string(kInvalidBackendSelection));
  // The temporary file is created beside the target because rename cannot cross file systems. A
  // bare file name has no parent, so the current directory is used.
  const std::filesystem::path dir = cache.path.has_parent_path() ? cache.path.parent_path() : ".";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_text("mkdir", errno));

  std::string temp_path = (dir / ".performance-XXXXXX").string();
  // mkostemp writes the final name over the X characters in temp_path, which the later unlink and
  // rename rely on.
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text("create", errno));

  // Callers build the message from errno before this runs, so the close and unlink here cannot
  // overwrite the error being reported.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(message));
  };

  nlohmann::json document = nlohmann::json::object();
  document["fingerprint"] = std::string(key);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : measurements) list.push_back(sanitize_measurement(m));
  document["measurements"] = std::move(list);
  document["policy"] = kTuningPolicyVersion;
  document["selected"] = selection_to_json(selection);
  // With the default handler, dump throws on invalid UTF-8; replacing the bad bytes keeps the
  // store going.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  if (const int err = write_all(fd.get(), text)) return fail(errno_text("write", err));
  // The data is flushed before the rename, so that after a crash the final name does not point at
  // a file whose contents never reached the disk.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(errno_text("fsync", errno));
  }
  // release gives up ownership first, so if close fails, the reset inside fail does not close the
  // same descriptor number twice.
  if (::close(fd.release()) != 0) return fail(errno_text("close", errno));
  // Until this succeeds the previous cache file is untouched, and a concurrent reader sees either
  // the old document or the new one.
  if (::rename(temp_path.c_str(), cache.path.c_str()) != 0)
    return fail(errno_text("rename", errno));
  return {};
}

}  // namespace vocette
