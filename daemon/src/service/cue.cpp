// SPDX-License-Identifier: GPL-3.0-or-later
#include "service/cue.h"

#include <gio/gio.h>

#include <vector>

#include "raii.h"

namespace vocette {
namespace {

class SubprocessCue final : public CuePlayer {
 public:
  SubprocessCue(std::string player, std::string sound, std::chrono::milliseconds limit)
      : player_(std::move(player)), sound_(std::move(sound)), limit_(limit) {}

  // Killed and waited for: nothing of ours outlives the daemon.
  ~SubprocessCue() override {
    for (auto& p : playing_) {
      g_subprocess_force_exit(p.process.get());
      g_subprocess_wait(p.process.get(), nullptr, nullptr);
    }
  }

  void play() override {
    // Otherwise a player that hangs stays for good, and one more joins it with every cue.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(playing_, [&](Playing& p) {
      if (now - p.started < limit_) return false;
      // Does nothing to a player that has ended.
      g_subprocess_force_exit(p.process.get());
      return true;
    });
    const char* argv[] = {player_.c_str(), sound_.c_str(), nullptr};
    // GSubprocess watches the child on GLib's worker thread and reaps it even after
    // the object is gone, so dropping it leaves no zombie.
    GObjectPtr<GSubprocess> player(
        g_subprocess_newv(argv,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                          nullptr));
    if (player) playing_.push_back({std::move(player), now});
  }

 private:
  struct Playing {
    GObjectPtr<GSubprocess> process;
    std::chrono::steady_clock::time_point started;
  };

  std::string player_;
  std::string sound_;
  std::chrono::milliseconds limit_;
  std::vector<Playing> playing_;
};

}  // namespace

std::unique_ptr<CuePlayer> make_cue_player(std::string player, std::string sound,
                                           std::chrono::milliseconds limit) {
  return std::make_unique<SubprocessCue>(std::move(player), std::move(sound), limit);
}

}  // namespace vocette
