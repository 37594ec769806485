#include "recognition.h"

#include <pocketsphinx.h>
#include <signal.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "sentence_text.h"
#include "settings_file.h"

namespace vocette::reference {
namespace {

constexpr const char* kInstallHint = "install the pocketsphinx-en-us package";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// pocketsphinx prints single blanks between words already; this also drops any
// leading or trailing ones.
std::string join_words(const char* hypothesis) {
  std::istringstream in(hypothesis ? hypothesis : "");
  std::string word;
  std::string text;
  while (in >> word) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

std::expected<RecognitionSettings, std::string> load_recognition_settings(const std::string& path) {
  auto entries = read_settings_file(path, "recognition");
  if (!entries) return std::unexpected(entries.error());
  const std::string broken = "The model settings file " + path + " is broken: ";
  RecognitionSettings s;
  for (const auto& e : *entries) {
    const std::string where = "line " + std::to_string(e.line) + ": ";
    if (e.value.empty())
      return std::unexpected(broken + where + "\"" + e.key + "\" needs a value.");
    if (e.key == "acoustic-model") {
      s.acoustic_model = e.value;
    } else if (e.key == "dictionary") {
      s.dictionary = e.value;
    } else if (e.key == "language-model") {
      s.language_model = e.value;
    } else if (e.key == "decoder") {
      // "decoder -name value"
      const auto blank = e.value.find_first_of(" \t");
      if (e.value[0] != '-' || blank == std::string::npos) {
        return std::unexpected(broken + where + "\"decoder\" takes an option and its value.");
      }
      s.decoder_options.push_back(e.value.substr(0, blank));
      s.decoder_options.push_back(e.value.substr(e.value.find_first_not_of(" \t", blank)));
    } else {
      return std::unexpected(broken + where + "unknown setting \"" + e.key + "\".");
    }
  }
  for (const auto& [value, name] :
       {std::pair{&s.acoustic_model, "acoustic-model"}, std::pair{&s.dictionary, "dictionary"},
        std::pair{&s.language_model, "language-model"}}) {
    if (value->empty()) return std::unexpected(broken + "it names no " + name + ".");
  }
  // The acoustic model is a directory; its model definition stands for all of it.
  if (!is_regular_file(s.acoustic_model + "/mdef")) {
    return std::unexpected("The acoustic model " + s.acoustic_model + " named by " + path +
                           " is missing; " + kInstallHint + ".");
  }
  for (const auto& [file, what] : {std::pair{&s.dictionary, "pronunciation dictionary"},
                                   std::pair{&s.language_model, "language model"}}) {
    if (!is_regular_file(*file)) {
      return std::unexpected("The " + std::string(what) + " " + *file + " named by " + path +
                             " is missing; " + kInstallHint + ".");
    }
  }
  return s;
}

void Decoder::ConfigFree::operator()(cmd_ln_s* c) const noexcept {
  cmd_ln_free_r(c);
}
void Decoder::DecoderFree::operator()(ps_decoder_s* d) const noexcept {
  ps_free(d);
}

std::expected<Decoder, std::string> Decoder::load(const RecognitionSettings& settings,
                                                  const std::string& settings_path) {
  // stdout carries protocol lines only, and nobody reads stderr.
  err_set_logfp(nullptr);
  std::vector<std::string> args = {"-hmm", settings.acoustic_model, "-dict", settings.dictionary,
                                   "-lm",  settings.language_model};
  args.insert(args.end(), settings.decoder_options.begin(), settings.decoder_options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());

  Decoder d;
  d.config_.reset(
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE));
  if (!d.config_) {
    return std::unexpected("The model settings file " + settings_path +
                           " is broken: pocketsphinx does not accept its decoder options.");
  }
  d.decoder_.reset(ps_init(d.config_.get()));
  if (!d.decoder_) {
    return std::unexpected("Pocketsphinx could not load the model named by " + settings_path +
                           "; reinstall the pocketsphinx-en-us package.");
  }
  return d;
}

std::string Decoder::decode(std::span<const std::int16_t> samples) {
  // One whole utterance: the front end normalises over all of it, which is measurably
  // more accurate than feeding it piece by piece.
  if (ps_start_utt(decoder_.get()) < 0) return {};
  ps_process_raw(decoder_.get(), samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder_.get());
  int32 score = 0;
  return sentence_text(join_words(ps_get_hyp(decoder_.get(), &score)));
}

DecodeThread::DecodeThread(Decoder decoder) : decoder_(std::move(decoder)) {
  // SIGUSR1 must reach the thread that answers, never this one.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

DecodeThread::~DecodeThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DecodeThread::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || state_ == State::Queued; });
    if (stopping_) return;
    state_ = State::Running;
    std::vector<std::int16_t> job = std::move(job_);
    lock.unlock();
    std::string text = decoder_.decode(job);
    lock.lock();
    if (abandoned_) {
      abandoned_ = false;
      state_ = State::Idle;
    } else {
      result_ = std::move(text);
      state_ = State::Finished;
    }
    changed_.notify_all();
  }
}

std::optional<std::string> DecodeThread::decode(std::vector<std::int16_t> samples,
                                                const std::function<bool()>& cancelled) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  std::unique_lock lock(mutex_);
  // An abandoned decode may still hold the decoder.
  while (state_ != State::Idle) {
    if (cancelled()) return std::nullopt;
    changed_.wait_for(lock, kPoll);
  }
  job_ = std::move(samples);
  state_ = State::Queued;
  changed_.notify_all();
  while (state_ != State::Finished) {
    if (cancelled()) {
      abandoned_ = true;
      return std::nullopt;
    }
    changed_.wait_for(lock, kPoll);
  }
  state_ = State::Idle;
  return std::move(result_);
}

}  // namespace vocette::reference
