// SPDX-License-Identifier: GPL-3.0-or-later
// Dictates recordings through the whole installed daemon: a sandboxed home and settings,
// a private bus, a headless PipeWire whose virtual microphone hears each recording, and
// vocette-dictate in the shell's place. What the daemon sends back is watched on the bus.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corpus.h"

namespace vocette::demo {

// Where a line of vocette-dictate came from: its standard output (transcripts, the
// latency table) or its standard error (progress, states, errors).
enum class DictateStream { Output, Messages };

struct DaemonPathOptions {
  // Where Vocette is installed (its programs find their worker and models from there).
  std::filesystem::path prefix;
  // Settings applied before dictation ("key", "GVariant text"), after the fixed ones:
  // English, and no cues (a cue on the only sink would land in the microphone).
  std::vector<std::pair<std::string, std::string>> settings;
  // Each line vocette-dictate prints, as it arrives.
  std::function<void(const std::string&, DictateStream)> on_dictate_line;
  std::function<void(const Recording&)> on_spoken;
  std::function<void(const Recording&, const std::string& heard)> on_heard;
};

struct DaemonPathResult {
  std::vector<std::string> heard;  // per recording, the final transcripts joined
  std::vector<int> utterances;     // per recording, how many final transcripts it gave
  int dictate_status = -1;         // vocette-dictate's exit status
};

// Why the daemon path cannot run here (a missing program or prefix), or nothing.
std::optional<std::string> daemon_path_unavailable_reason(const std::filesystem::path& prefix);

std::expected<DaemonPathResult, std::string> dictate_through_daemon(
    const std::vector<Recording>& recordings, const DaemonPathOptions& options);

}  // namespace vocette::demo
