// Speech probability of 32 ms frames from the WebRTC voice-activity detector.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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
    double weight = 0.0;  // normalised: the weights sum to 1
  };

  SpeechScorer() = default;

  std::vector<Instance> instances_;
  std::vector<std::int16_t> pending_;
  double last_score_ = 0.0;
};

}  // namespace vocette::reference
