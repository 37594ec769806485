// SPDX-License-Identifier: GPL-3.0-or-later
// English recognition with pocketsphinx: the settings file, a loaded decoder, and the
// child processes that run it so that a long decode can be stopped at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fd_io.h"

struct cmd_ln_s;
struct ps_decoder_s;

namespace vocette::reference {

struct RecognitionSettings {
  std::string acoustic_model;  // directory
  std::string dictionary;
  std::string language_model;
  std::vector<std::string> decoder_options;  // "-name", "value", ... as pocketsphinx takes them
};

// Parses a "recognition" settings file and checks that the data it names is there.
std::expected<RecognitionSettings, std::string> load_recognition_settings(const std::string& path);

// One pocketsphinx decoder, loaded once. Not thread-safe; one user at a time.
class Decoder {
 public:
  static std::expected<Decoder, std::string> load(const RecognitionSettings& settings,
                                                  const std::string& settings_path);

  // Decodes `samples` (16 kHz mono) as one whole utterance: words separated by single
  // spaces, possibly empty.
  std::string decode(std::span<const std::int16_t> samples);

 private:
  struct ConfigFree {
    void operator()(cmd_ln_s* c) const noexcept;
  };
  struct DecoderFree {
    void operator()(ps_decoder_s* d) const noexcept;
  };

  Decoder() = default;

  // The decoder keeps its own reference to the configuration; the order of release
  // does not matter.
  std::unique_ptr<cmd_ln_s, ConfigFree> config_;
  std::unique_ptr<ps_decoder_s, DecoderFree> decoder_;
};

// Decodes each request in a child process forked from the loaded decoder: pocketsphinx
// cannot stop inside a call, but its child can be killed, so a cancelled decode (a live
// preview overtaken by the final) ends at once and leaves the machine to the next request.
// The child shares the loaded model with this process page by page. Forking that much
// memory and tearing it down take several milliseconds each, so the next child is made,
// and the last one reaped, between requests (`prepare`), not while a request waits.
class ForkingDecoder {
 public:
  explicit ForkingDecoder(Decoder decoder) : decoder_(std::move(decoder)) {}
  ~ForkingDecoder();
  ForkingDecoder(const ForkingDecoder&) = delete;
  ForkingDecoder& operator=(const ForkingDecoder&) = delete;

  struct Result {
    std::string text;
    double decode_ms = 0.0;     // the decode alone, in the child
    double peak_rss_mib = 0.0;  // the child's, shared pages included
  };

  // Decodes `samples`, or returns nullopt as soon as `cancelled` returns true (checked
  // every few milliseconds). An error: the child could not be made or did not finish.
  std::expected<std::optional<Result>, std::string> decode(std::span<const std::int16_t> samples,
                                                           const std::function<bool()>& cancelled);

  // Reaps the child of the last request and makes the next one, waiting for its samples.
  void prepare();

 private:
  struct Child {
    pid_t pid = -1;
    UniqueFd samples;  // to the child
    UniqueFd answer;   // from the child
  };
  std::expected<Child, std::string> spawn();

  Decoder decoder_;
  std::optional<Child> spare_;
  pid_t finished_ = -1;  // answered or killed, not yet reaped
};

}  // namespace vocette::reference
