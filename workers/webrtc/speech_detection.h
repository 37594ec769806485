// SPDX-License-Identifier: GPL-3.0-or-later
// Speech probability of 32 ms frames from the WebRTC voice-activity detector.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc_vad.h"

namespace vocette::reference {

// One aggressiveness mode of the detector and its share of the score.
struct DetectorMode {
  int mode = 0;  // 0..3
  double weight = 1.0;
};

struct SpeechDetectionSettings {
  std::vector<DetectorMode> modes;
  // In clean audio, how long after the last piece heard as speech the detector's own
  // hangover still counts, in 10 ms pieces, and how far speech must stand above the noise
  // floor for the audio to count as clean. Without it, or in noise, the detector keeps its
  // whole hangover (up to 140 ms), which bridges the quiet sounds noise hides.
  struct ShortHangover {
    int pieces = 0;
    double margin_db = 30.0;
  };
  std::optional<ShortHangover> short_hangover;
  // In clean audio, a piece this many decibels below the speech level is not speech,
  // whatever the detector says: the fading tail of the last word ends the speech.
  std::optional<double> quiet_end_db;
};

// Parses a "speech-detection" settings file.
std::expected<SpeechDetectionSettings, std::string> load_speech_detection_settings(
    const std::string& path);

// Scores a stream of frames. The detector judges 10 ms pieces, so samples that do not fill
// a piece are carried into the next frame: every sample is judged once, in order.
class SpeechScorer {
 public:
  static std::expected<SpeechScorer, std::string> create(const SpeechDetectionSettings& settings);

  // The weighted share of this frame's 10 ms pieces that the modes judge to be speech,
  // 0..1. A frame too short to complete a piece repeats the last score.
  double score(std::span<const std::int16_t> frame);

 private:
  struct VadFree {
    void operator()(VadInst* v) const noexcept { WebRtcVad_Free(v); }
  };
  struct Instance {
    std::unique_ptr<VadInst, VadFree> vad;
    double weight = 0.0;     // normalised: the weights sum to 1
    int since_heard = 1000;  // pieces since this mode last heard speech
  };

  bool judge(Instance& instance, const std::int16_t* piece, bool clean, bool quiet);
  bool clean(const std::int16_t* piece);

  SpeechScorer() = default;

  std::vector<Instance> instances_;
  std::optional<SpeechDetectionSettings::ShortHangover> short_hangover_;
  double quiet_end_factor_ = 0.0;  // of the speech level; 0 when off
  // The quietest piece of the last 1.5 s and a slowly fading peak of the pieces heard as
  // speech: how clean the audio is.
  std::vector<double> recent_rms_;
  std::size_t recent_at_ = 0;
  double speech_level_ = 0.0;
  double last_rms_ = 0.0;
  std::vector<std::int16_t> pending_;
  double last_score_ = 0.0;
};

}  // namespace vocette::reference
