// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipewire_harness.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "run_tool.h"
#include "wait_until.h"

// Runs a private PipeWire server and WirePlumber session manager as child processes for tests,
// with an optional virtual microphone. PipeWireHarness::start first creates a PipeWireEnvironment,
// which points this process's environment at a scratch directory, then writes the configuration,
// spawns both servers through ChildProcess and waits until the default metadata or microphone
// shows up. That order matters, because children take their environment from this process when
// they are spawned. Queries run short command-line tools and search their text output. Teardown
// goes the other way: the servers stop, then the variables are put back.
extern char** environ;

namespace vocette::test {
namespace {

using namespace std::chrono_literals;

// The loopback module makes the virtual microphone part of the server itself, so it is
// there (and linked by WirePlumber) before anything else starts.
constexpr const char* kMicrophoneConf = R"(context.modules = [
  { name = libpipewire-module-loopback
    args = {
      node.description = "Test microphone"
      audio.position = [ MONO ]
      capture.props = { node.name = "test_mic_in" media.class = "Audio/Sink" }
      playback.props = { node.name = "test_mic" media.class = "Audio/Source" }
    }
  }
]
)";

// Without a session bus WirePlumber exits unless its bus-using monitors are off.
constexpr const char* kWirePlumberMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
constexpr const char* kWirePlumberBluetooth = "bluez_monitor.enabled = false\n";

std::expected<void, std::string> write_file(const std::filesystem::path& path, const char* text) {
  // The error code is not examined: if the directory could not be made, opening the file fails and
  // the check on the stream reports it.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path);
  out << text;
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// Runs a short command to completion; its standard output, or nothing if it failed.
std::optional<std::string> capture_output(const std::vector<std::string>& argv) {
  auto ran = run_tool(argv);
  if (!ran) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace

// --- ChildProcess ---------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// The process held so far is stopped before the other is taken over, otherwise nothing would own
// it. Without the self-check, assigning an object to itself would kill its own process.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
}

// Needs at least one element in argv, the program, which is looked up in PATH. The pointers refer
// to the caller's strings, which only have to last until posix_spawnp returns.
std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                             const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of the log, since it duplicates whatever standard output is at that
  // moment. Both streams then append to the same file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno, hence g_strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + g_strerror(rc));
  return ChildProcess(pid);
}

// Polling reaps a child that has ended and forgets its pid, so its exit status is gone afterwards.
// Use wait_for_exit where the status matters.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

// Returns the raw waitpid status, to be read with WIFEXITED and the like. No value means either
// that there was no process or that time ran out; after a timeout the child is still owned and can
// be waited for again or stopped. The status is polled every 10 ms.
std::optional<int> ChildProcess::wait_for_exit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a frozen process handles nothing until it runs again
  // Two seconds are allowed for an orderly exit. SIGKILL cannot be caught or ignored, so the wait
  // after it has no time limit; it also reaps the child, leaving no zombie.
  pid_t pid = pid_;
  if (!wait_for_exit(2000)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_ = -1;
}

// --- PipeWireEnvironment --------------------------------------------------------------

std::expected<std::unique_ptr<PipeWireEnvironment>, std::string> PipeWireEnvironment::create() {
  std::unique_ptr<PipeWireEnvironment> env(new PipeWireEnvironment());
  if (!env->root_.made()) return std::unexpected(env->root_.error());
  for (const auto& sub : {env->runtime_dir(), env->config_dir(), env->state_dir()}) {
    std::filesystem::create_directories(sub);
    chmod(sub.c_str(), 0700);
  }
  std::filesystem::create_directories(env->root() / "scratch");

  // Records the previous value, or that there was none, before changing the variable. The
  // destructor needs that difference to choose between setenv and unsetenv.
  auto set = [&](const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    env->saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  set("XDG_RUNTIME_DIR", env->runtime_dir().string());
  set("XDG_CONFIG_HOME", env->config_dir().string());
  set("XDG_STATE_HOME", env->state_dir().string());
  // Anything that would point clients at another server or bus goes.
  set("PIPEWIRE_RUNTIME_DIR", std::nullopt);
  set("PIPEWIRE_REMOTE", std::nullopt);
  set("PULSE_SERVER", std::nullopt);
  set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  return env;
}

PipeWireEnvironment::~PipeWireEnvironment() {
  // Undone in reverse order, so a variable that was set twice would still end with its oldest
  // value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  // root_ goes after the variables pointing into it have been put back.
}

// --- PipeWireHarness ------------------------------------------------------------------

std::optional<std::string> PipeWireHarness::unavailable_reason() {
  return missing_tool(
      {"pipewire", "wireplumber", "pw-metadata", "pw-play", "pw-cli", "pw-loopback"});
}

std::expected<std::unique_ptr<PipeWireHarness>, std::string> PipeWireHarness::start(
    Microphone microphone) {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  auto env = PipeWireEnvironment::create();
  if (!env) return std::unexpected(env.error());

  // From here on an early return destroys `h`, which stops whatever was started and restores the
  // environment.
  std::unique_ptr<PipeWireHarness> h(new PipeWireHarness());
  h->env_ = std::move(*env);
  const auto config = h->env_->config_dir();
  for (auto [path, text] :
       {std::pair{config / "pipewire/pipewire.conf.d/50-test-mic.conf", kMicrophoneConf},
        std::pair{config / "wireplumber/main.lua.d/60-headless.lua", kWirePlumberMain},
        std::pair{config / "wireplumber/bluetooth.lua.d/60-headless.lua", kWirePlumberBluetooth}}) {
    // Compares pointers, not text. This works because the list above holds the very same constant.
    if (microphone == Microphone::None && text == kMicrophoneConf) continue;
    if (auto w = write_file(path, text); !w) return std::unexpected(w.error());
  }

  const auto logs = h->env_->root();
  auto pipewire = ChildProcess::spawn({"pipewire"}, logs / "pipewire.log");
  if (!pipewire) return std::unexpected(pipewire.error());
  h->pipewire_ = std::move(*pipewire);
  // WirePlumber gives up if the server socket is not there yet.
  const auto socket = h->env_->runtime_dir() / "pipewire-0";
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 10s, 20ms)) {
    return std::unexpected("pipewire did not create its socket");
  }
  auto wireplumber = ChildProcess::spawn({"wireplumber"}, logs / "wireplumber.log");
  if (!wireplumber) return std::unexpected(wireplumber.error());
  h->wireplumber_ = std::move(*wireplumber);

  // A running WirePlumber is not enough, as it sets up its state some time after starting. With a
  // microphone, readiness means that it was chosen as the default source; without one, that the
  // default metadata object exists.
  bool ready = wait_until(
      [&] {
        if (microphone == Microphone::None) {
          auto out = capture_output({"pw-cli", "ls", "Metadata"});
          return out && out->find("metadata.name = \"default\"") != std::string::npos;
        }
        auto out = capture_output({"pw-metadata", "-n", "default", "0", "default.audio.source"});
        return out && out->find("\"test_mic\"") != std::string::npos;
      },
      20s, 20ms);
  if (!ready) {
    return std::unexpected(std::string(microphone == Microphone::None
                                           ? "WirePlumber did not publish its default metadata"
                                           : "the virtual microphone did not become the default "
                                             "source") +
                           " (logs in " + logs.string() + ")");
  }
  return h;
}

// Stops the servers in the destructor's body, thus before the members go and env_ gives up the
// directories the servers use.
PipeWireHarness::~PipeWireHarness() {
  stop_servers();
}

void PipeWireHarness::stop_servers() {
  // The session manager first, then the server.
  wireplumber_.stop();
  pipewire_.stop();
}

// Suspends the server without closing its connections, so clients see it hang rather than vanish.
// The pid check is essential: after a stop the pid is -1, and kill(-1, ...) would signal every
// process this user may signal. A frozen server can still be stopped, because stop() sends
// SIGCONT.
void PipeWireHarness::freeze_server() {
  if (pipewire_.pid() > 0) kill(pipewire_.pid(), SIGSTOP);
}

void PipeWireHarness::thaw_server() {
  if (pipewire_.pid() > 0) kill(pipewire_.pid(), SIGCONT);
}

// The caller owns the player: dropping the returned object ends playback. A new number in each log
// name keeps the players' output apart.
std::expected<ChildProcess, std::string> PipeWireHarness::start_playing(
    const std::filesystem::path& file) {
  return ChildProcess::spawn({"pw-play", "--target", kTestMicrophoneInput, file.string()},
                             env_->root() / ("pw-play-" + std::to_string(++log_counter_) + ".log"));
}

std::expected<void, std::string> PipeWireHarness::play(const std::filesystem::path& file) {
  auto player = start_playing(file);
  if (!player) return std::unexpected(player.error());
  auto status = player->wait_for_exit(120'000);
  // On a timeout, leaving the function destroys `player`, which stops it.
  if (!status) return std::unexpected("pw-play did not finish");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("pw-play failed for " + file.string());
  }
  return {};
}

// The microphone lasts as long as the returned process, so stopping or dropping that object
// unplugs it. It returns only once the server lists the node, and a loopback that never appears is
// stopped on the way out.
std::expected<ChildProcess, std::string> PipeWireHarness::add_removable_microphone(
    const std::string& name) {
  auto loopback =
      ChildProcess::spawn({"pw-loopback", "-c", "1", "-m", "[ MONO ]",
                           "--capture-props=node.name=" + name + "_in media.class=Audio/Sink",
                           "--playback-props=node.name=" + name + " media.class=Audio/Source"},
                          env_->root() / ("pw-loopback-" + name + ".log"));
  if (!loopback) return std::unexpected(loopback.error());
  if (!wait_until([&] { return node_exists(name); }, 10s, 20ms)) {
    return std::unexpected("the microphone " + name + " did not appear");
  }
  return loopback;
}

bool PipeWireHarness::node_exists(const std::string& name) const {
  auto out = capture_output({"pw-cli", "ls", "Node"});
  // The closing quote makes this an exact match: looking for "usb" does not find "usb_in", the
  // sink side of the same loopback.
  return out && out->find("node.name = \"" + name + "\"") != std::string::npos;
}

// No value means that the server could not be asked, which differs from false, an answer without
// this client. The quotes around the pid keep 12 from matching 123.
std::optional<bool> PipeWireHarness::has_client(pid_t pid) const {
  auto out = capture_output({"pw-cli", "ls", "Client"});
  if (!out) return std::nullopt;
  // The server's own record of the peer, not what the client says of itself.
  return out->find("pipewire.sec.pid = \"" + std::to_string(pid) + "\"") != std::string::npos;
}

std::optional<std::string> PipeWireHarness::node_serial(const std::string& name) const {
  auto out = capture_output({"pw-cli", "ls", "Node"});
  if (!out) return std::nullopt;
  // One block per object, each starting with a line "\tid N, type ...".
  std::string serial;
  std::size_t pos = 0;
  while (pos < out->size()) {
    std::size_t end = out->find('\n', pos);
    if (end == std::string::npos) end = out->size();
    std::string line = out->substr(pos, end - pos);
    pos = end + 1;
    // A new object begins, so the serial of the one before must not be credited to it.
    if (line.find("\tid ") == 0) serial.clear();
    if (auto at = line.find("object.serial = \""); at != std::string::npos) {
      // 17 is the length of the searched text up to and including its opening quote; what follows,
      // up to the next quote, is the serial. A line with object.serial = "57" gives 57.
      serial = line.substr(at + 17, line.find('"', at + 17) - (at + 17));
    }
    // Relies on the serial being listed before the name within a block. The first node with that
    // name wins.
    if (line.find("node.name = \"" + name + "\"") != std::string::npos && !serial.empty()) {
      return serial;
    }
  }
  return std::nullopt;
}

}  // namespace vocette::test
