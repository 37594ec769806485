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
// and the next decode on this thread starts once it is done.
class DecodeThread {
 public:
  explicit DecodeThread(Decoder decoder);
  ~DecodeThread();
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  struct Result {
    std::string text;
    // From the moment the decoder took the samples: a wait for an abandoned decode is
    // not part of it.
    double decode_ms = 0.0;
  };

  // Decodes `samples`, or returns nullopt as soon as `cancelled` returns true (checked
  // every few milliseconds, also while an abandoned decode still occupies the thread).
  std::optional<Result> decode(std::vector<std::int16_t> samples,
                               const std::function<bool()>& cancelled);

  // No decode, abandoned or not, holds the decoder.
  bool idle();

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
  Result result_;
  std::thread thread_;  // last: started once everything above exists
};

// Decode threads that take requests in turn: a request goes to a decoder that no
// abandoned decode holds, so cancelling a long decode (a preview overtaken by the final)
// frees the worker at once instead of when pocketsphinx is done, which cannot be
// interrupted inside a call.
class DecoderPool {
 public:
  explicit DecoderPool(std::vector<Decoder> decoders);

  // As DecodeThread::decode, on the first idle thread; with none idle, on whichever
  // becomes idle first.
  std::optional<DecodeThread::Result> decode(std::vector<std::int16_t> samples,
                                             const std::function<bool()>& cancelled);

 private:
  std::vector<std::unique_ptr<DecodeThread>> threads_;
};

}  // namespace vocette::reference
