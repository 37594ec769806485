// SPDX-License-Identifier: GPL-3.0-or-later
#include "speech_detection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "settings_file.h"

namespace vocette::reference {
namespace {

// Loads detector settings and scores a stream of audio with one WebRTC detector per configured
// mode. The score method cuts the samples into 10 ms pieces, asks judge for each detector's
// verdict on each piece, and returns the weighted share called speech. With a short hangover
// configured, clean first compares the speech level with the noise floor, and the result decides
// how much of the detector's hangover counts. Levels, detector state and leftover samples carry
// over between calls, so frames must arrive in stream order.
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
    if (e.key == "short-hangover") {
      // "short-hangover MS DB"
      std::istringstream in(e.value);
      SpeechDetectionSettings::ShortHangover h;
      int ms = -1;
      std::string rest;
      // The second read succeeds only if something follows the margin, so trailing text is
      // refused. The step of 10 keeps the division below exact: 120 ms becomes 12 pieces.
      if (!(in >> ms >> h.margin_db) || (in >> rest) || ms < 0 || ms > 1000 || ms % 10 != 0 ||
          !std::isfinite(h.margin_db) || h.margin_db < 0) {
        return std::unexpected(broken + where +
                               "\"short-hangover\" takes milliseconds from 0 to 1000 in steps "
                               "of 10 and a margin in decibels.");
      }
      h.pieces = ms / 10;
      settings.short_hangover = h;
      continue;
    }
    if (e.key == "quiet-end") {
      // "quiet-end DB"
      std::istringstream in(e.value);
      double db = -1;
      std::string rest;
      if (!(in >> db) || (in >> rest) || !std::isfinite(db) || db <= 0) {
        return std::unexpected(broken + where +
                               "\"quiet-end\" takes a positive margin in decibels.");
      }
      // Takes effect only together with "short-hangover"; without it, SpeechScorer::create leaves
      // the factor at 0.
      settings.quiet_end_db = db;
      continue;
    }
    if (e.key != "mode")
      return std::unexpected(broken + where + "unknown setting \"" + e.key + "\".");
    // "mode N WEIGHT"
    const std::string_view v = e.value;
    DetectorMode m;
    const auto blank = v.find(' ');
    const std::string_view mode_text = v.substr(0, blank);
    // Success alone is not enough, since from_chars stops at the first character that does not
    // fit: "2x" parses as 2 but leaves the end pointer short.
    auto [p, ec] = std::from_chars(mode_text.data(), mode_text.data() + mode_text.size(), m.mode);
    bool ok = ec == std::errc() && p == mode_text.data() + mode_text.size() && m.mode >= 0 &&
              m.mode <= 3 && blank != std::string_view::npos;
    if (ok) {
      // strtod needs a terminated string, which a view does not promise, hence the copy.
      const std::string weight_text(v.substr(blank + 1));
      char* end = nullptr;
      m.weight = std::strtod(weight_text.c_str(), &end);
      ok = end != weight_text.c_str() && *end == '\0' && std::isfinite(m.weight) && m.weight > 0;
    }
    if (!ok) {
      return std::unexpected(broken + where +
                             "\"mode\" takes a mode from 0 to 3 and a positive weight.");
    }
    // Each "mode" line adds a detector, whereas a repeated "short-hangover" or "quiet-end"
    // replaces the earlier one.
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
    // Weights count only relative to each other: 3 and 1 become 0.75 and 0.25.
    Instance instance{std::unique_ptr<VadInst, VadFree>(WebRtcVad_Create()), m.weight / total};
    if (!instance.vad || WebRtcVad_Init(instance.vad.get()) != 0 ||
        WebRtcVad_set_mode(instance.vad.get(), m.mode) != 0) {
      return std::unexpected(
          std::string("The WebRTC voice-activity detector could not be set up."));
    }
    scorer.instances_.push_back(std::move(instance));
  }
  scorer.short_hangover_ = settings.short_hangover;
  // Decibels below the speech level become an amplitude factor: 20 dB gives 0.1.
  if (settings.short_hangover && settings.quiet_end_db)
    scorer.quiet_end_factor_ = std::pow(10.0, -*settings.quiet_end_db / 20.0);
  return scorer;
}

// Must be called once per piece, as it also records the loudness, and only with a short hangover
// set, whose margin it reads. A floor of 10 with a 30 dB margin needs a speech level above about
// 316.
bool SpeechScorer::clean(const std::int16_t* piece) {
  constexpr std::size_t kFloorPieces = 150;
  double sum = 0.0;
  for (std::size_t i = 0; i < kPieceSamples; ++i) sum += double(piece[i]) * piece[i];
  const double rms = std::sqrt(sum / kPieceSamples);
  last_rms_ = rms;
  if (recent_rms_.size() < kFloorPieces) {
    recent_rms_.push_back(rms);
  } else {
    // Once 150 values are held, the newest overwrites the oldest, so the floor can rise again when
    // the background gets louder.
    recent_rms_[recent_at_] = rms;
    recent_at_ = (recent_at_ + 1) % kFloorPieces;
  }
  const double floor = *std::min_element(recent_rms_.begin(), recent_rms_.end());
  return speech_level_ > floor * std::pow(10.0, short_hangover_->margin_db / 20.0);
}

bool SpeechScorer::judge(Instance& instance, const std::int16_t* piece, bool clean, bool quiet) {
  if (!short_hangover_) {
    return WebRtcVad_Process(instance.vad.get(), kSampleRate, piece, kPieceSamples) == 1;
  }
  // The detector adapts to its verdict before the hangover, so cutting the hangover
  // changes nothing it learns; it only lets go sooner.
  const int verdict = WebRtcVad_CalcVad16khz(instance.vad.get(), piece, kPieceSamples);
  if (verdict == 1) {
    // Reset even when the piece is too quiet to count, because the detector did hear speech.
    instance.since_heard = 0;
    return !quiet;
  }
  // The cap stops the counter from growing without end, and it lies well above the 100 pieces the
  // settings allow.
  instance.since_heard = std::min(instance.since_heard + 1, 1000);
  return verdict > 1 && (!clean || instance.since_heard <= short_hangover_->pieces);
}

double SpeechScorer::score(std::span<const std::int16_t> frame) {
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  // A 512-sample frame holds 3 pieces and leaves 32 samples; after four such frames 128 are
  // waiting, so the fifth yields 4 pieces.
  const std::size_t pieces = pending_.size() / kPieceSamples;
  if (pieces == 0) return last_score_;
  double score = 0.0;
  std::vector<std::size_t> voiced(instances_.size(), 0);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::int16_t* piece = pending_.data() + i * kPieceSamples;
    const bool is_clean = short_hangover_ && clean(piece);
    // With the factor at 0 this is never true, as a loudness cannot be below zero.
    const bool quiet = is_clean && last_rms_ < speech_level_ * quiet_end_factor_;
    bool heard = false;
    for (std::size_t k = 0; k < instances_.size(); ++k) {
      if (judge(instances_[k], piece, is_clean, quiet)) ++voiced[k];
      heard |= instances_[k].since_heard == 0;
    }
    if (short_hangover_) {
      // Fades by about 4 dB a second, so one loud word does not stand for the session.
      speech_level_ *= 0.995;
      // Updated after the verdicts, so a piece is judged against the level of the pieces before
      // it.
      if (heard) speech_level_ = std::max(speech_level_, last_rms_);
    }
  }
  for (std::size_t k = 0; k < instances_.size(); ++k) {
    // With weights 0.75 and 0.25 and 3 pieces, all voiced for the first mode and none for the
    // second, the score is 0.75.
    score += instances_[k].weight * static_cast<double>(voiced[k]) / static_cast<double>(pieces);
  }
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(pieces * kPieceSamples));
  last_score_ = std::clamp(score, 0.0, 1.0);
  return last_score_;
}

}  // namespace vocette::reference
