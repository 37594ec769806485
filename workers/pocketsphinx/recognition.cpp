// SPDX-License-Identifier: GPL-3.0-or-later
#include "recognition.h"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <poll.h>
#include <signal.h>
#include <sphinxbase/err.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string_view>

#include "fd_io.h"
#include "peak_rss.h"
#include "pipe_io.h"
#include "sentence_text.h"
#include "settings_file.h"

namespace vocette::reference {
namespace {

// Reads the settings that name a pocketsphinx model, loads the model once, and decodes each
// request in a forked copy of the loaded process. The settings become an argument list for
// pocketsphinx, and the loaded decoder moves into the forking side. There a spare child is forked
// ahead of time and blocks on its samples pipe. A request takes that spare, sends a count and the
// samples, and polls the answer pipe for a header line and the text. The used child is reaped
// before the next fork.
constexpr const char* kInstallHint = "install the pocketsphinx-en-us package";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// pocketsphinx prints single blanks between words already; this also drops any
// leading or trailing ones.
std::string join_words(const char* hypothesis) {
  // The hypothesis is null when nothing was recognised, and a string must not be built from null.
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

// The first problem found ends the parsing with its line number. A repeated model key replaces the
// earlier value, while repeated decoder lines add up in file order.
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
      // For "-beam 1e-20" the first blank is at 5, so the list gains "-beam" and "1e-20"; blanks
      // inside the value stay part of it.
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
  // stdout carries protocol lines only, and nobody reads stderr. Decoders may load on
  // several threads at once; the setting is global.
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  std::vector<std::string> args = {"-hmm", settings.acoustic_model, "-dict", settings.dictionary,
                                   "-lm",  settings.language_model};
  args.insert(args.end(), settings.decoder_options.begin(), settings.decoder_options.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged while argv is in
  // use.
  for (auto& a : args) argv.push_back(a.data());

  Decoder d;
  // TRUE asks for strict parsing, so an unknown option gives a null configuration instead of being
  // ignored.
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

// An utterance that cannot be started gives an empty string, the same result as one without
// recognised words.
std::string Decoder::decode(std::span<const std::int16_t> samples) {
  // One whole utterance: the front end normalises over all of it, which is measurably
  // more accurate than feeding it piece by piece.
  if (ps_start_utt(decoder_.get()) < 0) return {};
  // FALSE lets the search run along with the front end; TRUE says that these samples are the
  // complete utterance. The hypothesis is read after the utterance has ended, when the search is
  // complete.
  ps_process_raw(decoder_.get(), samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder_.get());
  int32 score = 0;
  return sentence_text(join_words(ps_get_hyp(decoder_.get(), &score)));
}

namespace {

// A signal may interrupt waitpid, and giving up then would leave a zombie. Other errors, such as
// there being no such child, end the loop.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The spare is blocked waiting for samples, so it is killed before it is waited for. The finished
// child has answered or been killed already and only needs reaping.
ForkingDecoder::~ForkingDecoder() {
  if (spare_) {
    ::kill(spare_->pid, SIGKILL);
    spare_->samples.reset();
    reap(spare_->pid);
  }
  if (finished_ > 0) reap(finished_);
}

std::expected<ForkingDecoder::Child, std::string> ForkingDecoder::spawn() {
  const pid_t parent = ::getpid();
  int samples[2], answer[2];
  if (::pipe2(samples, O_CLOEXEC) != 0)
    return std::unexpected(std::string("no pipe for the decoder"));
  UniqueFd samples_in(samples[0]), samples_out(samples[1]);
  if (::pipe2(answer, O_CLOEXEC) != 0)
    return std::unexpected(std::string("no pipe for the decoder"));
  UniqueFd answer_in(answer[0]), answer_out(answer[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("no process for the decoder"));
  if (child == 0) {
    // The child: one request's samples in, "MS RSS LENGTH\nTEXT" out, and nothing else of
    // this process runs.
    samples_out.reset();
    answer_in.reset();
    // It dies with the worker, and holds none of the worker's pipes to the daemon open.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and prctl, in which case no signal would come any
    // more; a changed parent pid shows that.
    if (::getppid() != parent) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(1);
    std::uint64_t count = 0;
    // The spare blocks here until a request comes. The limit of 2^28 samples, or 512 MiB, is
    // checked before memory is taken for them.
    if (!read_exact(samples_in.get(), &count, sizeof count) || count > (std::uint64_t{1} << 28))
      ::_exit(1);
    std::vector<std::int16_t> audio(count);
    if (!read_exact(samples_in.get(), audio.data(), count * sizeof(std::int16_t))) ::_exit(1);
    const auto began = std::chrono::steady_clock::now();
    const std::string text = decoder_.decode(audio);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
    std::ostringstream out;
    // The text length in the header tells the parent where the answer ends. _exit then skips the
    // destructors and exit handlers copied from the parent.
    out << took.count() << ' ' << peak_rss_mib() << ' ' << text.size() << '\n' << text;
    ::_exit(write_all(answer_out.get(), out.str()) == 0 ? 0 : 1);
  }
  // The parent's copies of the child's pipe ends close on return, so a child that dies shows up as
  // end of input on the answer pipe.
  return Child{child, std::move(samples_out), std::move(answer_in)};
}

void ForkingDecoder::prepare() {
  if (finished_ > 0) {
    reap(finished_);
    finished_ = -1;
  }
  if (!spare_) {
    // A failed fork is not reported here; decode tries again and reports it if there is still no
    // spare.
    if (auto child = spawn()) spare_ = std::move(*child);
  }
}

std::expected<std::optional<ForkingDecoder::Result>, std::string> ForkingDecoder::decode(
    std::span<const std::int16_t> samples, const std::function<bool()>& cancelled) {
  prepare();
  if (!spare_) return std::unexpected(std::string("no process for the decoder"));
  Child child = std::move(*spare_);
  spare_.reset();
  finished_ = child.pid;  // whatever happens below, it is reaped before the next one

  // Sent as eight raw bytes in native order, which the child, a copy of this process, reads back
  // into the same type.
  const std::uint64_t count = samples.size();
  const bool sent =
      write_all(child.samples.get(),
                std::string_view(reinterpret_cast<const char*>(&count), sizeof count)) == 0 &&
      write_all(child.samples.get(), std::string_view(reinterpret_cast<const char*>(samples.data()),
                                                      samples.size() * sizeof(std::int16_t))) == 0;
  child.samples.reset();

  Result result;
  std::string answer;
  std::size_t text_at = std::string::npos;  // where the text starts, once the header is in
  std::size_t length = 0;                   // of the text
  bool stopped = false;
  while (sent) {
    if (cancelled()) {
      ::kill(child.pid, SIGKILL);
      stopped = true;
      break;
    }
    pollfd p{child.answer.get(), POLLIN, 0};
    // Waits at most 5 ms, so cancelled is asked again soon even while the child is silent.
    const int ready = ::poll(&p, 1, 5);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(child.answer.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    if (text_at == std::string::npos) {
      // A read may end inside the header, so nothing is parsed before its line feed. For "12.5 80
      // 6", a line feed and "Hello.", line_end is 9, text_at becomes 10, and 16 bytes complete the
      // answer.
      const auto line_end = answer.find('\n');
      if (line_end == std::string::npos) continue;
      std::istringstream header(answer.substr(0, line_end));
      if (!(header >> result.decode_ms >> result.peak_rss_mib >> length)) break;
      text_at = line_end + 1;
    }
    // Done: the child's exit, which frees its copy of the model, need not be waited for.
    if (answer.size() >= text_at + length) break;
  }
  if (stopped) return std::nullopt;
  // Covers a failed send, a child that exited early and an unreadable header. The child is not
  // reaped yet, so its pid cannot have passed to another process.
  if (text_at == std::string::npos || answer.size() < text_at + length) {
    ::kill(child.pid, SIGKILL);
    return std::unexpected(std::string("the decoder stopped before its end"));
  }
  result.text = answer.substr(text_at, length);
  return result;
}

}  // namespace vocette::reference
