// SPDX-License-Identifier: GPL-3.0-or-later
#include "latency_report.h"

#include <algorithm>
#include <cstdio>

namespace vocette::dictate {
namespace {

using nlohmann::json;

// Turns two lists of JSON measurements into a text table. report_measurements() extracts a list
// from a report, measurements_since() keeps what is new in the later one, final_recognitions()
// picks the final results and converts them, and latency_table() formats them. A missing or
// non-numeric value stays an empty optional all the way: it is printed as "-" and left out of the
// median and maximum. The functions share no state, only the column order, which kColumns sets.
std::optional<double> number(const json& measurement, const char* key) {
  const auto it = measurement.find(key);
  if (it == measurement.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Equal apart from the delivery time, which arrives after the recognition.
bool same_recognition(json a, json b) {
  a.erase("delivery_ms");
  b.erase("delivery_ms");
  return a == b;
}

// Takes a copy because it sorts. For 40, 10, 30, 20 `mid` is 2 and the result is (20 + 30) / 2 =
// 25; for 30, 10, 20 it is the middle value, 20.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<double> maximum(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return *std::max_element(values.begin(), values.end());
}

// Just fits "utterance", the longest label of the first column.
constexpr int kLabelWidth = 9;
constexpr std::size_t kColumnCount = 6;
constexpr const char* kColumns[kColumnCount] = {"speech end to text", "endpoint", "queue",
                                                "recognition",        "delivery", "audio"};

// "speech end to text" starts where the service's speech detector last heard speech,
// which can be a little after the voice stopped: the service knows no other end.
constexpr const char* kLegend =
    "speech end to text = endpoint + queue + recognition, counted from the last audio the\n"
    "speech detector took for speech. The endpoint is the silence the service waits for\n"
    "before it takes an utterance as ended, about 0.8 s (less for the last one if you\n"
    "finish). Recognition is the worker's own time, delivery the time until the text was\n"
    "printed, and audio the utterance's length as the worker reported it; \"-\": not reported.\n";

std::string cell(const std::optional<double>& value, std::size_t width) {
  char text[64];
  if (value)
    std::snprintf(text, sizeof text, "%*.1f", static_cast<int>(width), *value);
  else
    std::snprintf(text, sizeof text, "%*s", static_cast<int>(width), "-");
  return text;
}

// Wide enough for its heading and for a value of a few minutes.
std::size_t column_width(std::size_t i) {
  return std::max<std::size_t>(std::string_view(kColumns[i]).size(), 9);
}

std::string label(const char* text) {
  char head[32];
  std::snprintf(head, sizeof head, "%*s", kLabelWidth, text);
  return head;
}

std::string row(const std::string& name, const std::optional<double> (&values)[kColumnCount]) {
  std::string line = label(name.c_str());
  // Two spaces and column_width(i) here must match header(), or the values no longer stand under
  // their headings.
  for (std::size_t i = 0; i < kColumnCount; ++i) line += "  " + cell(values[i], column_width(i));
  return line + "\n";
}

std::string header() {
  std::string line = label("utterance");
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "  %*s", static_cast<int>(column_width(i)), kColumns[i]);
    line += text;
  }
  return line + "\n";
}

}  // namespace

std::expected<std::vector<json>, std::string> report_measurements(std::string_view report) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the error below.
  const json parsed = json::parse(report, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("measurements") || !parsed["measurements"].is_array())
    return std::unexpected("The Vocette service returned an unreadable diagnostic report.");
  return parsed["measurements"].get<std::vector<json>>();
}

std::vector<json> measurements_since(const std::vector<json>& before,
                                     const std::vector<json>& after) {
  // The longest tail of `before` that `after` starts with is what survived.
  for (std::size_t dropped = 0; dropped < before.size(); ++dropped) {
    // Tries the longest overlap first. With `before` A, B, C and `after` B, C, D, three kept
    // entries fail at A against B; dropping one leaves B, C, which match, and D is returned.
    const std::size_t kept = before.size() - dropped;
    if (kept > after.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kept && match; ++i)
      match = same_recognition(before[dropped + i], after[i]);
    if (match) return {after.begin() + static_cast<std::ptrdiff_t>(kept), after.end()};
  }
  // No overlap, or an empty `before`: everything in `after` counts as new.
  return after;
}

FinalRecognitions final_recognitions(const std::vector<json>& measurements) {
  FinalRecognitions out;
  for (const auto& m : measurements) {
    if (!m.is_object() || m.value("kind", "") != "final") continue;
    // A measurement without a status counts as successful.
    if (m.value("status", "success") != "success") {
      ++out.failed;
      continue;
    }
    UtteranceLatency u;
    u.recognition = number(m, "inference_ms");
    u.queue = number(m, "queue_ms");
    u.delivery = number(m, "delivery_ms");
    u.audio = number(m, "audio_ms");
    u.endpoint = number(m, "endpoint_ms");
    // The sum is formed only when all three parts are known: 800 + 15 + 340 gives 1155. A partial
    // sum would look like a faster result.
    if (u.endpoint && u.queue && u.recognition)
      u.speech_end_to_text = *u.endpoint + *u.queue + *u.recognition;
    out.utterances.push_back(u);
  }
  return out;
}

std::string latency_table(const FinalRecognitions& finals) {
  std::string text;
  if (finals.utterances.empty()) {
    text = std::string(kNoLatency) + "\n";
  } else {
    text = std::string(kLatencyTitle) + "\n";
    text += header();
    std::vector<double> columns[kColumnCount];
    int n = 0;
    for (const auto& u : finals.utterances) {
      // This order must be that of kColumns; the struct lists recognition before queue.
      const std::optional<double> values[kColumnCount] = {
          u.speech_end_to_text, u.endpoint, u.queue, u.recognition, u.delivery, u.audio};
      for (std::size_t i = 0; i < kColumnCount; ++i)
        if (values[i]) columns[i].push_back(*values[i]);
      // Numbers count the rows shown. Failed utterances take none, so with a failed second one the
      // third spoken is row 2.
      text += row(std::to_string(++n), values);
    }
    std::optional<double> medians[kColumnCount];
    std::optional<double> maxima[kColumnCount];
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      // Each column is summarised by itself over the values it has, so the median of the total
      // need not equal the sum of the other medians.
      medians[i] = median(columns[i]);
      maxima[i] = maximum(columns[i]);
    }
    text += row("median", medians);
    text += row("max", maxima);
    text += kLegend;
  }
  if (finals.failed > 0)
    text += std::to_string(finals.failed) +
            (finals.failed == 1 ? " utterance was not recognised and is left out.\n"
                                : " utterances were not recognised and are left out.\n");
  return text;
}

}  // namespace vocette::dictate
