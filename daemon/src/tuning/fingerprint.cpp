// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/fingerprint.h"

#include <glib.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "tuning/read_bounded.h"

namespace vocette {

namespace {

// Collects facts about the machine, the model, the worker and the installed libraries into one
// JSON array and hashes its text. File entries come from a sorted set, CPU entries from sorted
// pairs, and the remaining elements have fixed places, so an unchanged system gives the same text
// and digest. Sources that cannot be read turn into empty text, a null or a left-out entry instead
// of an error. The result is thus always a digest, and a source that appears later changes it.
constexpr std::string_view kFormatTag = "vocette-hardware-fingerprint/1";
// Part of the hashed document, so raising it changes the fingerprint on every machine.
constexpr int kPolicyVersion = 6;
constexpr std::size_t kDriverFileLimit = 8192;
// /proc files report size 0, so read them whole but with a generous cap.
constexpr std::size_t kProcFileLimit = 16 * 1024 * 1024;

// Decided when the daemon is built, not by asking the kernel: a 32-bit x86 build on a 64-bit
// system still reports "x86".
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// Compares paths component by component, which differs from comparing their text: "/usr/lib/a"
// sorts before "/usr/lib-x/a" here, although '-' precedes '/' as a character. The order ends up in
// the hashed text, so changing it changes fingerprints.
struct ComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return a.compare(b) < 0;
  }
};

// A file that is absent, too large or not valid UTF-8 gives empty text, which callers treat like
// an empty file.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_bounded(path, kProcFileLimit);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return {};
  return text;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  // For a blank string there is no first character to keep. Past this point find_last_not_of is
  // sure to find one.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

std::string env_value(const FingerprintSources& sources, const char* name) {
  std::optional<std::string> value;
  // A supplied lookup replaces the process environment entirely; a name it does not know is not
  // looked up there. Unset, empty and non-UTF-8 values all come out as "", and so count as the
  // same.
  if (sources.getenv) {
    value = sources.getenv(name);
  } else if (const char* raw = g_getenv(name)) {
    value = raw;
  }
  if (!value || !g_utf8_validate_len(value->data(), value->size(), nullptr)) return {};
  return *value;
}

// Size and modification time stand in for the contents, which keeps large models and libraries
// from being read. A path that cannot be examined gives [path, null] instead of four elements, so
// installing or removing the file changes the fingerprint. stat follows symbolic links, so the
// target's values are recorded.
nlohmann::json file_element(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nlohmann::json::array({path.string(), nullptr});
  return nlohmann::json::array({path.string(), static_cast<std::uint64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
}

void add_glob_matches(const std::string& pattern,
                      std::set<std::filesystem::path, ComponentLess>& out) {
  glob_t matches{};
  // No GLOB_ERR: an unreadable directory is skipped, not fatal.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    // The set copies each path before globfree releases the matches, and it also sorts them, which
    // is why GLOB_NOSORT is enough.
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) out.emplace(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> cpu_identity_pairs(std::string_view cpuinfo) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "vendor_id", "model name", "flags", "Features", "CPU implementer", "CPU part"};
  // /proc/cpuinfo repeats its block for each logical processor. The set folds the repeats, so
  // eight identical cores give one "model name" pair, and the order of the blocks has no effect.
  std::set<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= cpuinfo.size()) {
    auto end = cpuinfo.find('\n', start);
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(start, end - start);
    start = end + 1;
    // Only the first colon separates key from value, so later colons stay in the value. Trimming
    // removes the tabs that pad keys such as "model name".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) continue;
    pairs.emplace(std::string(key), std::string(trim(line.substr(colon + 1))));
  }
  return {pairs.begin(), pairs.end()};
}

// The colon in the key matters: the neighbouring "Cpus_allowed:" line holds a mask and must not
// match. The first matching line is returned with its key, and a process pinned to other
// processors gets another fingerprint.
std::string cpu_affinity_line(std::string_view status) {
  constexpr std::string_view kKey = "Cpus_allowed_list:";
  std::size_t start = 0;
  while (start < status.size()) {
    auto end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (line.starts_with(kKey)) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return std::string(line);
    }
  }
  return {};
}

std::string fingerprint_document(const std::filesystem::path& model_path,
                                 std::string_view fixture_checksums,
                                 const std::filesystem::path& worker_path,
                                 const FingerprintSources& sources) {
  // A path that is named directly and also matched by a pattern is listed once.
  std::set<std::filesystem::path, ComponentLess> file_set;
  file_set.insert(model_path);
  file_set.insert(worker_path);
  const std::filesystem::path worker_dir =
      worker_path.has_parent_path() ? worker_path.parent_path() : ".";
  // Added whether or not it exists; a missing library is recorded with null.
  file_set.insert(worker_dir / "brenvik-whisper/libbrenvik-whisper.so.1");
  for (const auto& pattern : sources.library_globs) add_glob_matches(pattern, file_set);

  nlohmann::json files = nlohmann::json::array();
  for (const auto& path : file_set) files.push_back(file_element(path));

  nlohmann::json cpu = nlohmann::json::array();
  for (auto& [key, value] : cpu_identity_pairs(read_text(sources.cpuinfo))) {
    cpu.push_back(nlohmann::json::array({key, value}));
  }

  nlohmann::json drivers = nlohmann::json::array();
  for (const auto& path : sources.driver_files) {
    // Stored as an array of byte values, so the text encoding does not matter. An unreadable file
    // adds no entry at all.
    if (auto bytes = read_bounded(path, kDriverFileLimit)) drivers.push_back(*bytes);
  }

  nlohmann::json env = nlohmann::json::array();
  for (const char* name :
       {"GGML_VK_VISIBLE_DEVICES", "CUDA_VISIBLE_DEVICES", "VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
    env.push_back(nlohmann::json::array({name, env_value(sources, name)}));
  }

  // The elements carry no names and are told apart by position, so reordering them changes the
  // digest just as a new value would.
  const nlohmann::json document = nlohmann::json::array({
      kFormatTag,
      kPolicyVersion,
      kArchitecture,
      read_text(sources.osrelease),
      cpu_affinity_line(read_text(sources.self_status)),
      std::move(files),
      std::move(cpu),
      std::move(drivers),
      std::move(env),
      std::string(fixture_checksums),
  });
  // Paths need not be UTF-8; replace bad bytes rather than fail.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hardware_fingerprint(const std::filesystem::path& model_path,
                                 std::string_view fixture_checksums,
                                 const std::filesystem::path& worker_path,
                                 const FingerprintSources& sources) {
  return sha256_hex(fingerprint_document(model_path, fixture_checksums, worker_path, sources));
}

}  // namespace vocette
