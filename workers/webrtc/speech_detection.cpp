#include "speech_detection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "settings_file.h"

namespace vocette::reference {
namespace {

constexpr int kSampleRate = 16'000;
constexpr std::size_t kPieceSamples = 160;  // 10 ms

}  // namespace

std::expected<SpeechDetectionSettings, std::string> load_speech_detection_settings(
    const std::string& path) {
  auto entries = read_settings_file(path, "speech-detection");
  if (!entries) return std::unexpected(entries.error());
  SpeechDetectionSettings settings;
  const std::string broken = "The model settings file " + path + " is broken: ";
  for (const auto& e : *entries) {
    const std::string where = "line " + std::to_string(e.line) + ": ";
    if (e.key != "mode")
      return std::unexpected(broken + where + "unknown setting \"" + e.key + "\".");
    // "mode N WEIGHT"
    const std::string_view v = e.value;
    DetectorMode m;
    const auto blank = v.find(' ');
    const std::string_view mode_text = v.substr(0, blank);
    auto [p, ec] = std::from_chars(mode_text.data(), mode_text.data() + mode_text.size(), m.mode);
    bool ok = ec == std::errc() && p == mode_text.data() + mode_text.size() && m.mode >= 0 &&
              m.mode <= 3 && blank != std::string_view::npos;
    if (ok) {
      const std::string weight_text(v.substr(blank + 1));
      char* end = nullptr;
      m.weight = std::strtod(weight_text.c_str(), &end);
      ok = end != weight_text.c_str() && *end == '\0' && std::isfinite(m.weight) && m.weight > 0;
    }
    if (!ok) {
      return std::unexpected(broken + where +
                             "\"mode\" takes a mode from 0 to 3 and a positive weight.");
    }
    settings.modes.push_back(m);
  }
  if (settings.modes.empty()) return std::unexpected(broken + "it names no detector mode.");
  return settings;
}

std::expected<SpeechScorer, std::string> SpeechScorer::create(
    const SpeechDetectionSettings& settings) {
  SpeechScorer scorer;
  double total = 0.0;
  for (const auto& m : settings.modes) total += m.weight;
  for (const auto& m : settings.modes) {
    Instance instance{std::unique_ptr<VadInst, VadFree>(WebRtcVad_Create()), m.weight / total};
    if (!instance.vad || WebRtcVad_Init(instance.vad.get()) != 0 ||
        WebRtcVad_set_mode(instance.vad.get(), m.mode) != 0) {
      return std::unexpected(
          std::string("The WebRTC voice-activity detector could not be set up."));
    }
    scorer.instances_.push_back(std::move(instance));
  }
  return scorer;
}

double SpeechScorer::score(std::span<const std::int16_t> frame) {
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  const std::size_t pieces = pending_.size() / kPieceSamples;
  if (pieces == 0) return last_score_;
  double score = 0.0;
  for (auto& instance : instances_) {
    std::size_t voiced = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      const int r = WebRtcVad_Process(instance.vad.get(), kSampleRate,
                                      pending_.data() + i * kPieceSamples, kPieceSamples);
      if (r == 1) ++voiced;
    }
    score += instance.weight * static_cast<double>(voiced) / static_cast<double>(pieces);
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(pieces * kPieceSamples));
  last_score_ = std::clamp(score, 0.0, 1.0);
  return last_score_;
}

}  // namespace vocette::reference
