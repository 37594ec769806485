// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-test-worker: a scriptable stand-in for the recognition and speech-detection
// workers. See README.md in this folder for the control file format.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "worker_wire.h"

namespace {

// Written by the SIGUSR1 handler, read by cancelled() and cleared by run() after each request's
// actions. The volatile sig_atomic_t type is what lets a handler and the main flow share it.
volatile sig_atomic_t g_cancel = 0;
volatile sig_atomic_t g_close_on_sigusr1 = 0;
// Stays -1 when no log is wanted or the log could not be opened, and log_raw() then does nothing.
// main() sets it before it installs the handlers, because they log too.
int g_log_fd = -1;

// Runs inside signal handlers, so it may use only async-signal-safe calls: a bare write(), no
// stdio and no allocation. The result is dropped on purpose, since a failed log must not change
// how the worker behaves.
void log_raw(const char* text, std::size_t len) {
  if (g_log_fd >= 0) {
    ssize_t ignored = ::write(g_log_fd, text, len);
    (void)ignored;
  }
}

// Joins text and newline first so that the line goes out in one write and a handler's own log line
// cannot land inside it. It allocates, so handlers call log_raw() instead.
void log_line(const std::string& line) {
  std::string l = line + "\n";
  log_raw(l.data(), l.size());
}

// Installed for every SIGUSR1 mode except Die. The flag is set in the Ignore and CloseStdout modes
// as well, but cancelled() heeds it only in Ack mode. Closing the descriptor here does not touch
// stdout_open_; a later flush() finds out from the failing write.
void on_sigusr1(int) {
  g_cancel = 1;
  log_raw("sigusr1\n", 8);
  if (g_close_on_sigusr1 != 0) ::close(STDOUT_FILENO);
}

// Uses _exit() because exit() would run destructors and atexit handlers, which is not allowed in a
// signal handler. Replies still queued in the worker are dropped.
void on_sigterm(int) {
  log_raw("sigterm\n", 8);
  ::_exit(0);
}

// Logs the signal although the process carries on, so the log shows that it arrived.
void on_sigterm_ignored(int) {
  log_raw("sigterm\n", 8);
}

// Ends the process with status 2. load_control() passes "path:line: reason", so the message points
// at the faulty control line.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "vocette-test-worker: %s\n", why.c_str());
  std::exit(2);
}

// One step of a script. The argument stays text until run_actions() reads it according to the
// verb.
struct Action {
  std::string verb;
  std::string arg;
};

// What SIGUSR1 does during a request.
enum class OnSigusr1 { Ack, Ignore, Die, CloseStdout };

// The defaults describe a worker without a control file: it announces itself ready, then answers
// each request with "hello world". load_control() changes only what the file mentions.
struct Control {
  std::string text = "hello world";
  std::string probability;  // empty: energy mode
  double threshold = 500.0;
  std::string backend;
  nlohmann::json metrics = nlohmann::json::object();
  nlohmann::json ready_metrics = nlohmann::json::object();
  long delay_ms = 0;
  bool ignore_sigterm = false;
  OnSigusr1 on_sigusr1 = OnSigusr1::Ack;
  std::string cancel_reply = R"({"status":"cancelled"})";
  std::string log_path;
  std::string argv_path;
  std::vector<Action> start{{"ready", ""}};
  bool start_given = false;
  // The script at position i serves request i, counted from zero; requests past the end use the
  // fallback.
  std::vector<std::vector<Action>> requests;
  std::vector<Action> fallback{{"answer", ""}};
  bool fallback_given = false;
};

// The thread count stays text because it is compared with "when threads=" conditions and put into
// replies as given; threads_value() makes a number of it where it can.
struct Args {
  bool vad = false;
  std::string model;
  std::string language;
  std::string threads = "1";
  std::string backend;
};

// Counts a carriage return as a blank, so control files with CRLF line ends parse the same way.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits "verb rest" at the first blank.
std::pair<std::string, std::string> split_word(const std::string& line) {
  auto sp = line.find_first_of(" \t");
  if (sp == std::string::npos) return {line, {}};
  return {line.substr(0, sp), trim(line.substr(sp + 1))};
}

// The third argument turns exceptions off: bad JSON comes back as a discarded value, which is
// reported with its line like any other fault in the control file.
nlohmann::json parse_object(const std::string& text, const std::string& where) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) die(where + ": expected a JSON object");
  return j;
}

// The model argument doubles as the path of the control file. A file that cannot be opened yields
// the defaults, while a fault inside one ends the process through die(), before main() has
// installed any handler or sent a reply.
Control load_control(const Args& args) {
  Control c;
  std::string path = args.model;
  struct stat st {};
  // A model may be a directory, in which case the script is the worker.conf inside it.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/worker.conf";
  std::ifstream in(path, std::ios::binary);
  if (!in) return c;

  enum class Section { None, Start, Request, Default } section = Section::None;
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number);
    std::string line = trim(raw);
    // Nothing after this marker is parsed, so a file can carry other content behind its script.
    if (line == "__END__") break;
    if (line.empty() || line[0] == '#') continue;

    bool applies = true;
    bool conditional = false;
    // Conditions stack, and each turn peels one off. "when mode=vad when threads=4 sleep 50"
    // leaves "sleep 50" and applies only if both conditions hold.
    while (line.rfind("when ", 0) == 0) {
      auto [cond, rest] = split_word(trim(line.substr(5)));
      auto eq = cond.find('=');
      if (eq == std::string::npos) die(where + ": bad condition");
      const std::string key = cond.substr(0, eq);
      const std::string value = cond.substr(eq + 1);
      std::string actual;
      if (key == "backend")
        actual = args.backend;
      else if (key == "language")
        actual = args.language;
      else if (key == "threads")
        actual = args.threads;
      else if (key == "mode")
        actual = args.vad ? "vad" : "recognize";
      else
        die(where + ": unknown condition " + key);
      // A failed condition does not stop the loop, so the conditions after it are still checked
      // for form and for known keys.
      applies = applies && actual == value;
      conditional = true;
      line = rest;
    }

    const bool header = line == "[start]" || line == "[request]" || line == "[default]";
    if (header && conditional) die(where + ": conditions apply to single lines, not sections");
    if (line == "[start]") {
      section = Section::Start;
      // Only the first [start] header drops the default "ready" step; later ones add to the same
      // script. A [start] section without actions therefore gives a worker that never announces
      // itself.
      if (!c.start_given) c.start.clear();
      c.start_given = true;
      continue;
    }
    if (line == "[request]") {
      section = Section::Request;
      // Every header opens a new script, even if no action follows. An empty script reads its
      // request and sends nothing back.
      c.requests.emplace_back();
      continue;
    }
    if (line == "[default]") {
      section = Section::Default;
      if (!c.fallback_given) c.fallback.clear();
      c.fallback_given = true;
      continue;
    }

    auto [verb, arg] = split_word(line);
    static const char* const kActions[] = {"ready",         "answer",       "write",
                                           "write-partial", "write-big",    "sleep",
                                           "hang",          "close-stdout", "exit"};
    bool is_action = std::find_if(std::begin(kActions), std::end(kActions),
                                  [&](const char* a) { return verb == a; }) != std::end(kActions);
    if (is_action) {
      // Checked before the condition, so a misplaced action is reported even in a run where it
      // would not apply.
      if (section == Section::None) die(where + ": action outside a section");
      if (!applies) continue;
      // "write" keeps its text verbatim after the first blank.
      if (verb == "write" || verb == "write-partial") {
        // Taken from the raw line because the parsed one has lost its outer blanks. "write  hi "
        // with two blanks after the verb yields " hi ", keeping the second blank and the trailing
        // one.
        auto pos = raw.find(verb);
        auto after = raw.find_first_of(" \t", pos);
        arg = after == std::string::npos ? std::string() : raw.substr(after + 1);
      }
      Action a{verb, arg};
      if (section == Section::Start)
        c.start.push_back(a);
      else if (section == Section::Request)
        c.requests.back().push_back(a);
      else
        c.fallback.push_back(a);
      continue;
    }
    // From here on the section no longer matters: a setting counts for the whole run wherever it
    // stands.
    if (!applies) continue;
    // A repeated setting overwrites the earlier one, so the last line that applies wins. The two
    // metrics directives merge instead, key by key, and a later line replaces only the keys it
    // names.
    if (verb == "text")
      c.text = arg;
    else if (verb == "probability")
      c.probability = arg;
    else if (verb == "threshold")
      c.threshold = std::strtod(arg.c_str(), nullptr);
    else if (verb == "backend")
      c.backend = arg;
    else if (verb == "metrics")
      c.metrics.update(parse_object(arg, where));
    else if (verb == "ready-metrics")
      c.ready_metrics.update(parse_object(arg, where));
    else if (verb == "delay-ms")
      c.delay_ms = std::strtol(arg.c_str(), nullptr, 10);
    else if (verb == "ignore-sigterm")
      c.ignore_sigterm = true;
    else if (verb == "sigusr1") {
      if (arg == "ack")
        c.on_sigusr1 = OnSigusr1::Ack;
      else if (arg == "ignore")
        c.on_sigusr1 = OnSigusr1::Ignore;
      else if (arg == "die")
        c.on_sigusr1 = OnSigusr1::Die;
      else if (arg == "close-stdout")
        c.on_sigusr1 = OnSigusr1::CloseStdout;
      else
        die(where + ": sigusr1 takes ack, ignore, die or close-stdout");
    } else if (verb == "cancel-reply")
      c.cancel_reply = arg;
    else if (verb == "log")
      c.log_path = arg;
    else if (verb == "argv-file")
      c.argv_path = arg;
    else if (verb == "vocette-reference-worker")
      ;  // the built-in engine's settings header: the stand-in plays that engine
    else
      die(where + ": unknown directive " + verb);
  }
  return c;
}

// Plays the scripts over standard input and output on a single thread. Replies collect in out_ and
// leave in flush(), so an acknowledged cancel can still withdraw what has not been sent.
class Worker {
 public:
  Worker(Args args, Control control) : args_(std::move(args)), c_(std::move(control)) {
    // A backend from the control file wins in replies and in {backend}. The "when backend="
    // conditions were already decided against the command-line value.
    if (c_.backend.empty()) c_.backend = args_.backend;
  }

  // Plays the start script, then one script per request until input ends or an "exit" action runs.
  // The return value is the process's exit status.
  int run() {
    if (!run_actions(c_.start, nullptr)) return exit_code_;
    std::size_t index = 0;
    std::vector<std::uint8_t> payload;
    for (;;) {
      // A request cut off in the middle ends the worker just as a clean end of input does, with
      // status 0.
      if (!read_request(payload)) {
        log_line("eof");
        return 0;
      }
      log_line("request " + std::to_string(payload.size()));
      // With two [request] sections, the first two requests use them and the third and later ones
      // use the fallback.
      const auto& actions = index < c_.requests.size() ? c_.requests[index] : c_.fallback;
      ++index;
      bool go_on = run_actions(actions, &payload);
      // Cleared after the actions, so a SIGUSR1 that came too late for this request does not
      // cancel the next. One that arrives while the worker waits for input stays set and cancels
      // the request that follows.
      g_cancel = 0;
      if (!go_on) return exit_code_;
    }
  }

 private:
  // Buffered, so a small request costs one read call like a real worker's would.
  bool read_exact(void* dst, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(dst);
    while (len > 0) {
      // Refills only when the buffer is used up, so unread bytes are never overwritten. One read
      // may also fetch the start of the next request, which stays here for the next call.
      if (in_begin_ == in_end_) {
        ssize_t r = ::read(STDIN_FILENO, in_.data(), in_.size());
        // The handlers are installed without SA_RESTART, so a signal during an idle read ends it
        // with EINTR; that is not the end of input.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        in_begin_ = 0;
        in_end_ = static_cast<std::size_t>(r);
      }
      const std::size_t n = std::min(len, in_end_ - in_begin_);
      std::memcpy(p, in_.data() + in_begin_, n);
      in_begin_ += n;
      p += n;
      len -= n;
    }
    return true;
  }

  // Resizes the caller's vector to the length in the header, so its storage is reused from one
  // request to the next.
  bool read_request(std::vector<std::uint8_t>& payload) {
    vocette::RequestHeader header;
    if (!read_exact(header.data(), header.size())) return false;
    const std::uint32_t n = vocette::decode_request_header(header);
    payload.resize(n);
    return n == 0 || read_exact(payload.data(), n);
  }

  // Repeats short writes until everything is out. On an error the rest is dropped, and out_ is
  // emptied in every case, so old text never turns up in front of a later reply.
  void flush() {
    std::size_t off = 0;
    while (off < out_.size() && stdout_open_) {
      ssize_t w = ::write(STDOUT_FILENO, out_.data() + off, out_.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    out_.clear();
  }

  // Only Ack mode lets a signal interrupt a script. In the Ignore and CloseStdout modes the script
  // runs on to its end.
  bool cancelled() const { return c_.on_sigusr1 == OnSigusr1::Ack && g_cancel != 0; }

  // Waits `ms` (negative: forever); false if an acknowledged SIGUSR1 cut it short.
  bool wait(long ms) {
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1'000'000;
    // Carries the overflow into the seconds: 1500 ms from a clock at .7 s gives 1,200,000,000 ns,
    // which becomes one more second and 200,000,000 ns.
    if (end.tv_nsec >= 1'000'000'000) {
      end.tv_sec += 1;
      end.tv_nsec -= 1'000'000'000;
    }
    // Short slices, so a signal that lands between the check and the sleep is seen soon.
    for (;;) {
      if (cancelled()) return false;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long left_ns = (static_cast<long long>(end.tv_sec) - now.tv_sec) * 1'000'000'000LL +
                          (end.tv_nsec - now.tv_nsec);
      // A negative wait never takes this exit, so the end time computed for it has no effect.
      if (ms >= 0 && left_ns <= 0) return true;
      // Caps each sleep at 5 ms, which bounds how late a signal is noticed if it lands just after
      // the check above.
      if (ms < 0 || left_ns > 5'000'000) left_ns = 5'000'000;
      timespec slice{0, static_cast<long>(left_ns)};
      ::nanosleep(&slice, nullptr);
    }
  }

  std::string substitute(std::string text, std::size_t bytes) const {
    // The search resumes behind the inserted value, so a value that contains its own key cannot
    // loop forever. Later keys do see text inserted by earlier ones.
    auto replace = [&text](const std::string& key, const std::string& value) {
      for (auto pos = text.find(key); pos != std::string::npos;
           pos = text.find(key, pos + value.size())) {
        text.replace(pos, key.size(), value);
      }
    };
    replace("{bytes}", std::to_string(bytes));
    replace("{language}", args_.language);
    replace("{backend}", c_.backend);
    replace("{threads}", args_.threads);
    return text;
  }

  // Gives a JSON number only if the whole text is one: "4" becomes 4, while "4x", "auto" and an
  // empty text stay strings.
  nlohmann::json threads_value() const {
    char* end = nullptr;
    long t = std::strtol(args_.threads.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && !args_.threads.empty()) return t;
    return args_.threads;
  }

  std::string ready_line() const {
    nlohmann::json j;
    if (args_.vad) {
      j = {{"status", "ready"}, {"mode", "vad"}, {"metrics", {{"load_ms", 0.5}}}};
    } else {
      j = {{"status", "ready"},
           {"metrics", {{"backend", c_.backend}, {"load_ms", 1.0}, {"threads", threads_value()}}}};
    }
    // Merged last, so ready-metrics lines can replace the built-in values as well as add new ones.
    j["metrics"].update(c_.ready_metrics);
    return j.dump();
  }

  std::string answer_line(const std::vector<std::uint8_t>& payload) const {
    if (args_.vad) {
      std::string p = c_.probability;
      // A scripted probability goes into the reply exactly as written. Without one, the value
      // follows from the loudness of the samples.
      if (p.empty()) {
        double sum = 0;
        const std::size_t samples = payload.size() / 2;
        for (std::size_t i = 0; i < samples; ++i) {
          // Joins two little-endian bytes, and the cast restores the sign: 0x00 0xFF gives 0xFF00,
          // which becomes -256. An odd last byte is left out by the halved count.
          auto s = static_cast<std::int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
          sum += static_cast<double>(s) * s;
        }
        const double rms = samples ? std::sqrt(sum / static_cast<double>(samples)) : 0.0;
        // The threshold maps to 0.5 and twice the threshold to 1.0. With the default of 500, an
        // RMS of 250 gives 0.2500 and 1000 or more gives 1.0000. The tiny lower bound keeps a
        // threshold of zero from dividing by zero.
        const double prob = std::min(1.0, rms / (2.0 * std::max(c_.threshold, 1e-9)));
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "%.4f", prob);
        p = tmp;
      }
      return R"({"probability":)" + p + R"(,"status":"success"})";
    }
    nlohmann::json metrics = {
        {"backend", c_.backend}, {"engine", "resident"}, {"threads", threads_value()}};
    // Metrics from the control file override these defaults where the keys match.
    metrics.update(c_.metrics);
    nlohmann::json j = {
        {"metrics", metrics}, {"status", "success"}, {"text", substitute(c_.text, payload.size())}};
    return j.dump();
  }

  // Runs one section; false when the worker must exit (exit_code_ set).
  bool run_actions(const std::vector<Action>& actions, const std::vector<std::uint8_t>* payload) {
    for (const auto& a : actions) {
      // Checked before each action, so a signal that arrived during the previous step replaces the
      // rest of the script with the cancel reply.
      if (cancelled()) return acknowledge();
      if (a.verb == "ready") {
        out_ += ready_line() + "\n";
      } else if (a.verb == "answer") {
        if (c_.delay_ms > 0) {
          // Sends what earlier actions queued before the delay begins, so the reader gets it on
          // time; acknowledge() can no longer take it back.
          flush();
          if (!wait(c_.delay_ms)) return acknowledge();
        }
        // The start script runs without a request, so an "answer" there is computed from an empty
        // payload.
        static const std::vector<std::uint8_t> none;
        out_ += answer_line(payload ? *payload : none) + "\n";
      } else if (a.verb == "write") {
        out_ += a.arg + "\n";
      } else if (a.verb == "write-partial") {
        out_ += a.arg;
      } else if (a.verb == "write-big") {
        const long n = std::strtol(a.arg.c_str(), nullptr, 10);
        const std::string head = R"({"status":"success","text":")";
        const std::string tail = "\"}\n";
        // The argument is the length of the whole line with its newline. The fixed parts take 28
        // and 3 bytes, so 100 gives 69 fill characters, and anything below 31 still gives a valid
        // 31-byte line.
        const long fill = std::max<long>(0, n - static_cast<long>(head.size() + tail.size()));
        out_ += head + std::string(static_cast<std::size_t>(fill), 'x') + tail;
      } else if (a.verb == "sleep") {
        flush();
        if (!wait(std::strtol(a.arg.c_str(), nullptr, 10))) return acknowledge();
      } else if (a.verb == "hang") {
        flush();
        // Returns only for an acknowledged SIGUSR1; in the other modes nothing but a signal that
        // ends the process gets out of here.
        if (!wait(-1)) return acknowledge();
      } else if (a.verb == "close-stdout") {
        // Must come before the close, or the queued text would be lost. Afterwards flush() only
        // empties the queue, while the worker goes on reading requests.
        flush();
        ::close(STDOUT_FILENO);
        stdout_open_ = false;
      } else if (a.verb == "exit") {
        flush();
        // A missing or non-numeric argument yields status 0.
        exit_code_ = static_cast<int>(std::strtol(a.arg.c_str(), nullptr, 10));
        return false;
      }
    }
    flush();
    return true;
  }

  // Replaces everything unsent with the cancel reply. It returns true because a cancelled request
  // does not end the worker, which goes on to the next one.
  bool acknowledge() {
    out_.clear();
    out_ += c_.cancel_reply + "\n";
    flush();
    return true;
  }

  Args args_;
  Control c_;
  // The unread input is the range from in_begin_ up to in_end_; the two are equal when the buffer
  // is empty.
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(65536);
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  bool stdout_open_ = true;
  int exit_code_ = 0;
};

}  // namespace

// A real (ggml) model goes to the worker that VOCETTE_TEST_GGML_WORKER names: the daemon
// starts this stand-in, and a test can still dictate with a real engine.
static void hand_ggml_models_on(char** argv, int argc) {
  const char* real = std::getenv("VOCETTE_TEST_GGML_WORKER");
  if (real == nullptr || *real == '\0') return;
  const bool vad = argc >= 2 && std::strcmp(argv[1], "--vad") == 0;
  const int at = vad ? 2 : 1;
  if (argc <= at) return;
  // A daemon test's stand-in for the speech-detection model at the daemon's fixed path.
  const char* detection_model = std::getenv("VOCETTE_TEST_VAD_MODEL");
  if (vad && detection_model != nullptr && *detection_model != '\0') {
    // Replaced in argv itself, so the check below, the program started by execv() and, if neither
    // applies, main() all see the same model path.
    argv[at] = const_cast<char*>(detection_model);
  }
  char magic[4] = {};
  std::ifstream model(argv[at], std::ios::binary);
  if (!model.read(magic, 4) || std::memcmp(magic, "lmgg", 4) != 0) return;
  argv[0] = const_cast<char*>(real);
  ::execv(real, argv);
  // Reached only if execv() failed, since on success it does not return.
  std::fprintf(stderr, "vocette-test-worker: cannot start %s: %s\n", real, std::strerror(errno));
  std::_Exit(127);
}

int main(int argc, char** argv) {
  // Comes before the control file is read, because a real model must not be parsed as a script.
  hand_ggml_models_on(argv, argc);
  Args args;
  // Two command lines are understood: "--vad model", or "model language threads backend".
  // Arguments missing at the end keep their defaults.
  if (argc >= 2 && std::strcmp(argv[1], "--vad") == 0) {
    args.vad = true;
    if (argc >= 3) args.model = argv[2];
  } else {
    if (argc >= 2) args.model = argv[1];
    if (argc >= 3) args.language = argv[2];
    if (argc >= 4) args.threads = argv[3];
    if (argc >= 5) args.backend = argv[4];
  }
  Control control = load_control(args);

  if (!control.log_path.empty()) {
    g_log_fd = ::open(control.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  nlohmann::json argv_json = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) argv_json.push_back(argv[i]);
  // Written as a JSON array so that blanks and quotes inside arguments stay distinguishable.
  log_line("start " + argv_json.dump());
  // Appends one line per start, so a file shared by several runs lists them in order.
  if (!control.argv_path.empty()) {
    int fd = ::open(control.argv_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string l = argv_json.dump() + "\n";
      ssize_t ignored = ::write(fd, l.data(), l.size());
      (void)ignored;
      ::close(fd);
    }
  }

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait must notice it.
  sa.sa_handler = control.on_sigusr1 == OnSigusr1::Die ? SIG_DFL : on_sigusr1;
  // Set before the handler is installed, so that the first signal already finds the right mode.
  g_close_on_sigusr1 = control.on_sigusr1 == OnSigusr1::CloseStdout ? 1 : 0;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = control.ignore_sigterm ? on_sigterm_ignored : on_sigterm;
  ::sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a reader that has gone fails with an error that flush()
  // handles, instead of killing the worker.
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);

  return Worker(std::move(args), std::move(control)).run();
}
