#include "service/cue.h"

#include <gio/gio.h>

#include "raii.h"

namespace vocette {
namespace {

class SubprocessCue final : public CuePlayer {
 public:
  SubprocessCue(std::string player, std::string sound)
      : player_(std::move(player)), sound_(std::move(sound)) {}

  void play() override {
    const char* argv[] = {player_.c_str(), sound_.c_str(), nullptr};
    // GSubprocess watches the child on GLib's worker thread and reaps it even after
    // the object is gone, so dropping it here leaves no zombie.
    GObjectPtr<GSubprocess> player(
        g_subprocess_newv(argv,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                          nullptr));
  }

 private:
  std::string player_;
  std::string sound_;
};

}  // namespace

std::unique_ptr<CuePlayer> make_cue_player(std::string player, std::string sound) {
  return std::make_unique<SubprocessCue>(std::move(player), std::move(sound));
}

}  // namespace vocette
