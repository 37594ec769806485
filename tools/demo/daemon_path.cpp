// SPDX-License-Identifier: GPL-3.0-or-later
#include "daemon_path.h"

#include <gio/gio.h>

#include <chrono>
#include <optional>

#include "daemon_sandbox.h"
#include "raii.h"

namespace vocette::demo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Used by both the availability check and the start, so the two cannot look at different files.
fs::path dictate_program(const fs::path& prefix) {
  return prefix / "bin/vocette-dictate";
}

// The prefix's own models serve, and the microphone is a virtual one.
test::DaemonSandboxOptions sandbox_options(const fs::path& prefix) {
  // The availability check and the real sandbox are both given these options, so the check answers
  // for the setup that is then created.
  test::DaemonSandboxOptions options;
  options.prefix = prefix;
  options.pipewire = true;
  options.user_model = false;
  return options;
}

// vocette-dictate as a child: its standard output and error read line by line on the
// main context, each marked with where it came from.
class DictateProcess {
 public:
  using LineHandler = std::function<void(const std::string&, DictateStream)>;

  // Returns the object on the heap because GLib callbacks keep raw pointers to it and to its
  // readers; it must not move while any of them is pending.
  static std::expected<std::unique_ptr<DictateProcess>, std::string> start(
      const fs::path& program, const std::string& bus, const std::vector<std::string>& env,
      LineHandler on_line) {
    std::unique_ptr<DictateProcess> p(new DictateProcess());
    // Set before the readers start, since they call it for each line.
    p->on_line_ = std::move(on_line);
    GObjectPtr<GSubprocessLauncher> launcher(
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    // Holds pointers into the caller's strings and ends with the null that GLib expects. This list
    // replaces the child's whole environment instead of adding to the inherited one.
    std::vector<const char*> envp;
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher.get(), const_cast<char**>(envp.data()));
    const std::string path = program.string();
    const char* argv[] = {path.c_str(), "--bus", bus.c_str(), nullptr};
    GError* error = nullptr;
    p->process_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv, &error));
    if (!p->process_) {
      std::string why = error->message;
      g_error_free(error);
      return std::unexpected("cannot start vocette-dictate: " + why);
    }
    // From here three callbacks are pending: one read per pipe and the wait for the exit. The
    // destructor has to see all three finish.
    p->out_.start(p.get(), g_subprocess_get_stdout_pipe(p->process_.get()), DictateStream::Output);
    p->err_.start(p.get(), g_subprocess_get_stderr_pipe(p->process_.get()),
                  DictateStream::Messages);
    g_subprocess_wait_async(p->process_.get(), nullptr, &on_exit, p.get());
    return p;
  }

  ~DictateProcess() {
    // Without a process the spawn failed, so no callback was ever registered and there is nothing
    // to wait for.
    if (!process_) return;
    // A child that is still running is killed first, or the blocking wait below could last as long
    // as the dictation.
    if (running()) g_subprocess_force_exit(process_.get());
    // The pending callbacks hold this object; let them run before it goes.
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    while (!exited_ || !output_done()) g_main_context_iteration(nullptr, TRUE);
  }

  // Turns false only after on_exit() has run, so the main context must be iterated for the change
  // to show.
  bool running() const { return !exited_; }
  // Separate from running() because the exit and the ends of the two pipes arrive as independent
  // events, in no fixed order.
  bool output_done() const { return out_.done && err_.done; }
  int status() const { return status_; }

  // Enter: the dictation finishes.
  void finish() {
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_.get());
    g_output_stream_write_all(in, "\n", 1, nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
  }

 private:
  // Reads one pipe as a chain: on_read() handles a line and then asks for the next, so at most one
  // read is pending per pipe. Lines keep their order within a pipe, but not between the two.
  struct Reader {
    DictateProcess* owner = nullptr;
    DictateStream stream = DictateStream::Output;
    GObjectPtr<GDataInputStream> lines;
    bool done = false;

    void start(DictateProcess* process, GInputStream* pipe, DictateStream which) {
      owner = process;
      stream = which;
      lines.reset(g_data_input_stream_new(pipe));
      next();
    }
    void next() {
      g_data_input_stream_read_line_async(lines.get(), G_PRIORITY_DEFAULT, nullptr, &on_read, this);
    }
    static void on_read(GObject* source, GAsyncResult* result, gpointer self_ptr) {
      auto* self = static_cast<Reader*>(self_ptr);
      gsize length = 0;
      char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                        &length, nullptr);
      // A null line means the end of the stream or a read error. Either one ends the chain, and no
      // later callback refers to this reader.
      if (!line) {
        self->done = true;
        return;
      }
      if (self->owner->on_line_) self->owner->on_line_(std::string(line, length), self->stream);
      g_free(line);
      self->next();
    }
  };

  DictateProcess() = default;

  static void on_exit(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<DictateProcess*>(self_ptr);
    auto* process = G_SUBPROCESS(source);
    g_subprocess_wait_finish(process, result, nullptr);
    // Follows the shell's convention for a death by signal: signal 9 is reported as 137.
    self->status_ = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process)
                                                        : 128 + g_subprocess_get_term_sig(process);
    self->exited_ = true;
  }

  GObjectPtr<GSubprocess> process_;
  Reader out_;
  Reader err_;
  LineHandler on_line_;
  bool exited_ = false;
  int status_ = -1;
};

// The "&s" format borrows pointers into the variant; returning a std::string copies the state
// before the signal can go away.
std::string state_of(const test::ServiceSignal& s) {
  const char* state = nullptr;
  const char* detail = nullptr;
  g_variant_get(s.args.get(), "(&s&s)", &state, &detail);
  return state;
}

}  // namespace

std::optional<std::string> daemon_path_unavailable_reason(const fs::path& prefix) {
  if (auto reason = test::DaemonSandbox::unavailable_reason(sandbox_options(prefix))) return reason;
  if (!fs::exists(dictate_program(prefix)))
    return "the prefix lacks " + dictate_program(prefix).string();
  return std::nullopt;
}

// Plays all recordings one after another into a single dictation and gathers from the bus what was
// recognised for each. On success both result lists have one entry per recording, in the same
// order.
std::expected<DaemonPathResult, std::string> dictate_through_daemon(
    const std::vector<Recording>& recordings, const DaemonPathOptions& options) {
  if (auto reason = daemon_path_unavailable_reason(options.prefix)) return std::unexpected(*reason);
  auto sandbox = test::DaemonSandbox::create(sandbox_options(options.prefix));
  if (!sandbox) return std::unexpected(sandbox.error());
  // The caller's settings follow these defaults and are applied in order, so a later value for the
  // same key takes effect. Text values carry their own inner quotes, as in 'en'.
  std::vector<std::pair<std::string, std::string>> settings = {{"audio-cues", "false"},
                                                               {"language", "'en'"}};
  settings.insert(settings.end(), options.settings.begin(), options.settings.end());
  for (const auto& [key, value] : settings) {
    if (auto set = (*sandbox)->set(key, value); !set) return std::unexpected(set.error());
  }
  // Connected before the dictation starts, so the observer is there for its first state changes.
  auto observer = (*sandbox)->connect(false);
  if (!observer) return std::unexpected(observer.error());
  test::BusClient& bus = **observer;

  // Declared after the sandbox and the observer, so on every return the child is stopped first,
  // while the bus it talks to still exists.
  auto dictate = DictateProcess::start(dictate_program(options.prefix), (*sandbox)->bus().address(),
                                       (*sandbox)->environment(), options.on_dictate_line);
  if (!dictate) return std::unexpected(dictate.error());
  DictateProcess& client = **dictate;

  // Searches from the newest signal backwards and gives an empty string while no state has been
  // announced.
  auto last_state = [&]() -> std::string {
    for (auto it = bus.signals().rbegin(); it != bus.signals().rend(); ++it)
      if (it->name == "StateChanged") return state_of(*it);
    return "";
  };
  // Preparing may include the first tuning of this machine, which takes a while.
  if (!bus.pump_until(
          [&] { return last_state() == "listening" || !client.running() || client.output_done(); },
          300s)) {
    return std::unexpected("the dictation did not start listening within five minutes");
  }
  // The wait above also ends when the client exits or closes its output, so its success alone does
  // not prove that listening began.
  if (last_state() != "listening")
    return std::unexpected("vocette-dictate ended before the dictation started listening");

  DaemonPathResult result;
  for (const auto& recording : recordings) {
    if (options.on_spoken) options.on_spoken(recording);
    // Signals from this position on are counted towards the current recording.
    const std::size_t first = bus.signals().size();
    auto player = (*sandbox)->pipewire()->start_playing(recording.wav);
    if (!player) return std::unexpected(player.error());
    bus.pump_until([&] { return !player->running(); }, 120s);
    // The utterance ends 0.8 s into the silence after it; a recording with a long pause
    // may arrive as several utterances, so wait until everything queued is recognised
    // and the daemon has been listening for a moment.
    // Levels keep coming while the microphone is open; only states and text count.
    auto quiet_since = Clock::now();
    // Moves through the signal list across the rounds below, so each signal restarts the quiet
    // period only once.
    std::size_t seen = first;
    const auto give_up = Clock::now() + 30s;
    bool heard_final = false;
    while (Clock::now() < give_up) {
      bus.pump_for(100ms);
      for (; seen < bus.signals().size(); ++seen) {
        const auto& s = bus.signals()[seen];
        if (s.name == "StateChanged") quiet_since = Clock::now();
        if (s.name != "Transcript") continue;
        // Partial texts restart the quiet period too, but only a final one allows the shorter wait
        // below.
        quiet_since = Clock::now();
        const char* text = nullptr;
        gboolean final_text = FALSE;
        g_variant_get(s.args.get(), "(&sb)", &text, &final_text);
        heard_final = heard_final || final_text;
      }
      const auto quiet = Clock::now() - quiet_since;
      // After a final text 1.5 s of quiet is enough; without one it takes 4 s, as recognition may
      // still be on its way. If the last state or text came 2.1 s into the loop and a final one
      // was heard, the wait ends at about 3.6 s.
      if (last_state() == "listening" && (heard_final ? quiet > 1500ms : quiet > 4000ms)) break;
      // In either state the dictation is over, so waiting for the full 30 s would bring nothing
      // more.
      if (last_state() == "error" || last_state() == "idle") break;
    }
    std::string heard;
    int utterances = 0;
    // A second pass gathers only the final, non-empty texts. "ten of" and "clubs" as two
    // utterances give "ten of clubs" with a count of 2.
    for (std::size_t i = first; i < bus.signals().size(); ++i) {
      const auto& s = bus.signals()[i];
      if (s.name != "Transcript") continue;
      const char* text = nullptr;
      gboolean final_text = FALSE;
      g_variant_get(s.args.get(), "(&sb)", &text, &final_text);
      if (!final_text || *text == '\0') continue;
      ++utterances;
      if (!heard.empty()) heard += ' ';
      heard += text;
    }
    if (options.on_heard) options.on_heard(recording, heard);
    result.heard.push_back(std::move(heard));
    result.utterances.push_back(utterances);
    // The remaining recordings are not played once the dictation has ended; their results are
    // filled in below.
    if (last_state() == "error" || last_state() == "idle") break;
  }

  client.finish();
  // Waits for the output as well as the exit, so the line handler has received everything before
  // the result is returned.
  bus.pump_until([&] { return !client.running() && client.output_done(); }, 60s);
  if (client.running()) return std::unexpected("vocette-dictate did not end after Finish");
  result.dictate_status = client.status();
  // Recordings that were skipped get an empty text and a count of 0, which keeps the indexes in
  // step with the input.
  result.heard.resize(recordings.size());
  result.utterances.resize(recordings.size());
  return result;
}

}  // namespace vocette::demo
