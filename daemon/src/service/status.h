// SPDX-License-Identifier: GPL-3.0-or-later
// What the shell shows: the state names and detail texts the service sends, and the
// countdown detail of a performance measurement.
#pragma once

#include <cstdint>
#include <string>

namespace vocette::status {

// State names travel as the first string of the StateChanged signal and detail texts as the
// second, so changing a name here changes what the shell receives.
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kPreparing = "preparing";
// The one state that keeps the running countdown; set_state drops the countdown on entering any
// other.
inline constexpr const char* kCalibrating = "calibrating";
inline constexpr const char* kListening = "listening";
inline constexpr const char* kNoSpeech = "no-speech";
inline constexpr const char* kRecognizing = "recognizing";
inline constexpr const char* kFinishing = "finishing";
// on_result leaves the detail of this state alone, so a notice does not replace the error text.
inline constexpr const char* kError = "error";
inline constexpr const char* kTesting = "testing";

inline constexpr const char* kReady = "Ready";
inline constexpr const char* kLoadingModel = "Loading speech model\u2026";
inline constexpr const char* kListeningDetail = "Listening\u2026";
inline constexpr const char* kNoSpeechDetected = "No speech detected";
inline constexpr const char* kRecognizingDetail = "Recognizing\u2026";
inline constexpr const char* kFinishingRecognition = "Finishing recognition\u2026";
inline constexpr const char* kEarlyAudioDropped =
    "Listening\u2026 Only the last 30 seconds said while the model loaded were kept";
inline constexpr const char* kSpeakToTest = "Speak to test your microphone";

// Failure texts of the service itself.
inline constexpr const char* kParakeetLanguage =
    "Parakeet supports 25 European languages. Choose a supported language or a Whisper model.";
// A prefix: start_test appends the reason the capture could not be opened, hence the trailing
// blank.
inline constexpr const char* kMicrophoneUnavailable = "Microphone unavailable: ";
inline constexpr const char* kCannotKeepUp =
    "Recognition cannot keep up. The last phrase was not accepted; try a smaller model.";

// "countdown:full:60", "countdown:quick:10".
inline std::string countdown_detail(bool full, std::int64_t seconds) {
  // The leading std::string makes each + a concatenation. The seconds are neither padded nor
  // clamped: 5 gives "countdown:quick:5".
  return std::string("countdown:") + (full ? "full:" : "quick:") + std::to_string(seconds);
}

}  // namespace vocette::status
