// SPDX-License-Identifier: GPL-3.0-or-later
// The short sound when listening starts and ends, played by PipeWire's player.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vocette {

inline constexpr const char* kCuePlayer = "/usr/bin/pw-play";
inline constexpr const char* kCueSound =
    "/usr/share/sounds/freedesktop/stereo/audio-volume-change.oga";

// Plays the cue; whether the user wants it is the caller's question.
class CuePlayer {
 public:
  virtual ~CuePlayer() = default;
  // Starts playing and returns at once; failures only mean silence.
  virtual void play() = 0;
};

// A cue's player still running after this is stuck (a PipeWire that does not answer).
inline constexpr std::chrono::milliseconds kCueLimit{5000};

// Starts `player sound` directly (no shell), output discarded, never waited for;
// GLib reaps the player when it ends. A player still running `limit` after its start is
// killed at the next cue, and every one still running when the cue player goes.
std::unique_ptr<CuePlayer> make_cue_player(std::string player = kCuePlayer,
                                           std::string sound = kCueSound,
                                           std::chrono::milliseconds limit = kCueLimit);

}  // namespace vocette
