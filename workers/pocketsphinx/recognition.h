// English recognition with pocketsphinx: the settings file, a loaded decoder, and a
// thread that runs it so that a long decode can be abandoned at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// Runs a Decoder on a thread of its own. The caller waits for a result while watching for
// cancellation; a cancelled decode runs to its end on that thread and its text is dropped,
// and the next decode starts once it is done.
class DecodeThread {
 public:
  explicit DecodeThread(Decoder decoder);
  ~DecodeThread();
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  // Decodes `samples`, or returns nullopt as soon as `cancelled` returns true (checked
  // every few milliseconds, also while an abandoned decode still occupies the thread).
  std::optional<std::string> decode(std::vector<std::int16_t> samples,
                                    const std::function<bool()>& cancelled);

 private:
  enum class State { Idle, Queued, Running, Finished };

  void run();

  Decoder decoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Idle;
  bool abandoned_ = false;
  bool stopping_ = false;
  std::vector<std::int16_t> job_;
  std::string result_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace vocette::reference
