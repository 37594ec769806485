// SPDX-License-Identifier: GPL-3.0-or-later
#include "tuning/selection_rules.h"

#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "raii.h"

namespace vocette {

// Supplies the rules that the measurement pass applies from start to end. The processor count
// shapes the candidate list, normalised transcripts decide whether candidates heard the same
// words, and medians feed the final choice. The verdict then reads the logged measurements, either
// fresh from the pass or loaded from the cache. Apart from the processor query, the functions
// depend on their arguments alone and keep no state.
unsigned usable_processors() {
  constexpr int kMaskCpus = 1024;
  cpu_set_t* mask = CPU_ALLOC(kMaskCpus);
  if (mask) {
    const std::size_t size = CPU_ALLOC_SIZE(kMaskCpus);
    CPU_ZERO_S(size, mask);
    // The call fails when the kernel's mask is larger than 1024 processors; the online count below
    // then serves instead.
    const bool ok = ::sched_getaffinity(0, size, mask) == 0;
    const int count = ok ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (ok) return count > 0 ? static_cast<unsigned>(count) : 1U;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1U;
}

// The CPU comes first because the pass needs a CPU transcript before it can judge the GPU. For
// automatic threads, 16 processors give cpu 4, gpu 4, cpu 8, cpu 2; with 2 processors both extra
// entries shrink to cpu 2 and are dropped as duplicates.
std::vector<BackendSelection> measurement_candidates(std::uint32_t thread_limit,
                                                     unsigned processors) {
  if (thread_limit > 0) return {{"cpu", thread_limit}, {"gpu", thread_limit}};
  const std::uint32_t p = processors == 0 ? 1 : processors;
  std::vector<BackendSelection> out = {{"cpu", std::min<std::uint32_t>(p, 4)},
                                       {"gpu", std::min<std::uint32_t>(p, 4)}};
  for (std::uint32_t cap : {8U, 2U}) {
    BackendSelection extra{"cpu", std::min(p, cap)};
    if (std::find(out.begin(), out.end(), extra) == out.end()) out.push_back(extra);
  }
  return out;
}

// Makes "Hello, World 2!" into "helloworld2", so punctuation, spacing and case do not count as
// disagreement. Invalid UTF-8 gives an empty string, which the measurement pass rejects.
std::string normalize_transcript(std::string_view text) {
  GCharPtr<char> normalized(
      g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKC));
  if (!normalized) return {};  // not valid UTF-8
  GCharPtr<char> folded(g_utf8_casefold(normalized.get(), -1));
  std::string out;
  for (const char* p = folded.get(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    switch (g_unichar_type(c)) {
      case G_UNICODE_UPPERCASE_LETTER:
      case G_UNICODE_LOWERCASE_LETTER:
      case G_UNICODE_TITLECASE_LETTER:
      case G_UNICODE_MODIFIER_LETTER:
      case G_UNICODE_OTHER_LETTER:
      case G_UNICODE_DECIMAL_NUMBER:
      case G_UNICODE_LETTER_NUMBER:
      case G_UNICODE_OTHER_NUMBER: {
        // Six bytes is the most g_unichar_to_utf8 writes; it adds no terminator, so the returned
        // length is needed.
        char buf[6];
        out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Takes a copy because it sorts; the caller's times stay in run order. 300, 100, 200, 400 gives
// 250.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0;
}

// Sorts by time, then back end, then threads, so equal times always give the same answer.
BackendSelection choose_selection(std::vector<MeasuredResult> results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const MeasuredResult& a, const MeasuredResult& b) {
                     if (a.median_ms != b.median_ms) return a.median_ms < b.median_ms;
                     if (a.backend != b.backend) return a.backend < b.backend;
                     return a.threads < b.threads;
                   });
  const MeasuredResult& best = results.front();
  const auto best_cpu = std::find_if(results.begin(), results.end(),
                                     [](const MeasuredResult& r) { return r.backend == "cpu"; });
  // With the best CPU at 200 ms, a GPU at 180 ms wins and one at 181 ms loses to that CPU entry.
  // Without a CPU result the GPU wins unopposed.
  if (best.backend == "gpu" && best_cpu != results.end() &&
      best.median_ms > 0.9 * best_cpu->median_ms) {
    return {best_cpu->backend, best_cpu->threads};
  }
  return {best.backend, best.threads};
}

namespace {

// Nothing for a missing, non-numeric, infinite, NaN, zero or negative value, so the division in
// live_verdict is well defined.
std::optional<double> positive_finite(const nlohmann::json& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  return v;
}

// The type is checked first because get_ref throws on a value that is not a string.
bool string_member_is(const nlohmann::json& m, const char* key, std::string_view value) {
  const auto it = m.find(key);
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

bool live_verdict(const std::vector<nlohmann::json>& measurements,
                  const BackendSelection& selection) {
  int counted = 0;
  for (const auto& m : measurements) {
    // Entries of other phases, back ends or thread counts are skipped, not held against the
    // selection.
    if (!m.is_object() || !string_member_is(m, "phase", "warm") ||
        !string_member_is(m, "status", "success") ||
        !string_member_is(m, "backend", selection.backend)) {
      continue;
    }
    const auto threads = m.find("threads");
    // The sign is tested before the unsigned read, since -1 would otherwise turn into a huge
    // count.
    if (threads == m.end() || !threads->is_number_integer() || threads->get<std::int64_t>() < 0 ||
        threads->get<std::uint64_t>() != selection.threads) {
      continue;
    }
    const auto audio = positive_finite(m, "audio_ms");
    const auto inference = positive_finite(m, "inference_ms");
    // One slow run, or one without usable times, decides against live use at once. For 8,000 ms of
    // audio the limit is 200 ms; above 12,000 ms the fixed 300 ms is the tighter one.
    if (!audio || !inference || *inference / *audio > 0.025 || *inference > 300.0) return false;
    ++counted;
  }
  return counted >= 2;
}

}  // namespace vocette
