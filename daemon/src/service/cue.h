// The short sound when listening starts and ends, played by PipeWire's player.
#pragma once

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

// Starts `player sound` directly (no shell), output discarded, never waited for;
// GLib reaps the player when it ends.
std::unique_ptr<CuePlayer> make_cue_player(std::string player = kCuePlayer,
                                           std::string sound = kCueSound);

}  // namespace vocette
