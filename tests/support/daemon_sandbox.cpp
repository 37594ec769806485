// SPDX-License-Identifier: GPL-3.0-or-later
#include "daemon_sandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "captured_run.h"
#include "raii.h"
#include "run_tool.h"
#include "speech_fixture.h"
#include "wait_until.h"

namespace vocette::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test a daemon of its own, with a throwaway home, settings, a private bus and, on
// request, a PipeWire instance. Creation checks the staged prefix and the tools, then lays out
// directories, schema, model and environment, and opens the bus last. Daemons are spawned with
// exactly that environment and tracked by pid, with a flag recording which have been waited for.
// Workers are found by scanning /proc for their executable. Destruction ends the processes first,
// then the bus, then restores the variables and the prefix.
constexpr const char* kSchemaId = "com.brenvik.vocette";

fs::path daemon_path(const fs::path& prefix) {
  return prefix / "bin/vocette-daemon";
}
fs::path worker_path(const fs::path& prefix) {
  return prefix / "libexec/brenvik-whisper-worker";
}
fs::path installed_schemas(const fs::path& prefix) {
  return prefix_schema_dir(prefix);
}

// GSettings reads this compiled file rather than the XML sources, so removing it hides the
// prefix's schema.
fs::path compiled_schemas(const fs::path& prefix) {
  return installed_schemas(prefix) / "gschemas.compiled";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent of `pid` from /proc/PID/stat; the command name may hold spaces and ")".
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // Cutting at the last ")" copes with such names: "42 (a) b) S 7" leaves " S 7", which gives
  // state S and parent 7.
  const auto close = stat.rfind(')');
  // A process that has just gone reads as empty text and ends up here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are processes; the filter also keeps stol from throwing on names such
    // as "self".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that vanished during the scan has no parent value, which never equals a pid, so it
    // drops out.
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

std::string program(const char* name) {
  GCharPtr<> found(g_find_program_in_path(name));
  return found ? found.get() : "";
}

}  // namespace

std::expected<UniqueFd, std::string> lock_prefix_schemas(const fs::path& prefix) {
  // The lock lies beside the prefix, not in it: /x/stage gives /x/stage-schemas.lock.
  const fs::path path = prefix.parent_path() / (prefix.filename().string() + "-schemas.lock");
  // An flock belongs to the open file, so a fresh open makes two holders in one process exclude
  // each other as well. Close-on-exec keeps a spawned program from inheriting the descriptor and
  // holding the lock after it is closed here.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected("cannot open " + path.string());
  // Waits without a limit until the current holder closes its descriptor; a signal only restarts
  // the wait.
  while (flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected("cannot lock " + path.string());
  return fd;
}


fs::path prefix_schema_dir(const fs::path& prefix) {
  return prefix / "share/glib-2.0/schemas";
}

std::optional<std::string> speaking_sandbox_unavailable_reason(
    const DaemonSandboxOptions& options) {
  if (auto reason = DaemonSandbox::unavailable_reason(options)) return reason;
  if (options.pipewire) return speech_unavailable_reason();
  return std::nullopt;
}

std::optional<std::string> DaemonSandbox::unavailable_reason(const DaemonSandboxOptions& options) {
  // An empty result means the sandbox can be made; otherwise the text names the first thing
  // lacking. Nothing has been created at this point.
  for (const auto& needed :
       {daemon_path(options.prefix), worker_path(options.prefix),
        options.prefix / "share/brenvik-whisper-framework/benchmark/manifest.json"}) {
    if (!fs::exists(needed)) return "the staged prefix lacks " + needed.string();
  }
  if (auto missing = missing_tool({"dbus-daemon", "glib-compile-schemas", "gsettings"}))
    return missing;
  if (options.pipewire) return PipeWireHarness::unavailable_reason();
  return std::nullopt;
}

std::expected<std::unique_ptr<DaemonSandbox>, std::string> DaemonSandbox::create(
    DaemonSandboxOptions options) {
  if (auto reason = unavailable_reason(options)) return std::unexpected(*reason);
  std::unique_ptr<DaemonSandbox> sandbox(new DaemonSandbox(std::move(options)));
  // On failure the half-prepared sandbox is destroyed here, so the destructor must cope with a
  // missing bus and no daemons.
  if (auto prepared = sandbox->prepare(); !prepared) return std::unexpected(prepared.error());
  return sandbox;
}

std::expected<void, std::string> DaemonSandbox::prepare() {
  if (!root_.made()) return std::unexpected(root_.error());
  // Workers a dead daemon leaves behind become this process's children, where a test
  // can find them instead of losing them to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected("cannot become a subreaper");

  const fs::path home = root() / "home";
  const fs::path config = root() / "config";
  const fs::path runtime = root() / "runtime";
  const fs::path schemas = root() / "schemas";
  const fs::path no_data = root() / "no-data-dirs";
  for (const auto& dir : {home, config, root() / "cache", root() / "data", root() / "state",
                          runtime, schemas, no_data})
    fs::create_directories(dir);
  chmod(runtime.c_str(), 0700);

  // Both cases depend on the prefix's compiled schema, which other sandboxes share: one needs it
  // absent, the other needs its own copy there. The lock is kept for the sandbox's lifetime. A
  // schema compiled into the sandbox's own directory needs no lock.
  if (!options_.schema || options_.schema_in_prefix) {
    auto locked = lock_prefix_schemas(options_.prefix);
    if (!locked) return std::unexpected(locked.error());
    prefix_schema_lock_ = std::move(*locked);
    // A sandbox that ended without cleaning up may have left one behind.
    std::error_code ec;
    fs::remove(compiled_schemas(options_.prefix), ec);
  }
  if (options_.schema) {
    const fs::path target =
        options_.schema_in_prefix ? installed_schemas(options_.prefix) : schemas;
    auto compiled = run_tool({"glib-compile-schemas", "--strict", "--targetdir=" + target.string(),
                              installed_schemas(options_.prefix).string()});
    if (!compiled) return std::unexpected(compiled.error());
    // Set only once compiling has succeeded; it tells the destructor to remove the file from the
    // prefix.
    compiled_in_prefix_ = options_.schema_in_prefix;
  }

  // The user's "base" model: the worker's script, padded past the installed-model size.
  const fs::path models = home / ".local/share/brenvik-whisper/models";
  fs::create_directories(models);
  if (options_.user_model && !options_.user_model_file.empty()) {
    std::error_code ec;
    fs::copy_file(options_.user_model_file, models / "ggml-base.bin", ec);
    if (ec) return std::unexpected("cannot copy the model file: " + ec.message());
  } else if (options_.user_model) {
    std::ofstream model(models / "ggml-base.bin", std::ios::binary);
    model << "log " << worker_log().string() << "\n"
          << options_.worker_script << "\n__END__\n"
          << std::string(1'000'000, '#');
    if (!model) return std::unexpected("cannot write the model file");
  }

  // Started before the environment is built, because XDG_RUNTIME_DIR below comes from the harness
  // when there is one.
  if (options_.pipewire) {
    auto started = PipeWireHarness::start();
    if (!started) return std::unexpected(started.error());
    pipewire_ = std::move(*started);
  }
  // This process's environment without anything that points at a user's session.
  char** current = g_get_environ();
  for (char** e = current; *e; ++e) {
    const std::string entry = *e;
    // Compares the name alone: "XDG_SEAT=seat0" is dropped by its prefix, while PATH is kept.
    // Dropping HOME and the XDG names also means the values added below do not appear twice.
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("DBUS_") || name.starts_with("XDG_") || name.starts_with("GSETTINGS_") ||
        name.starts_with("PIPEWIRE_") || name == "PULSE_SERVER" || name == "HOME")
      continue;
    environment_.push_back(entry);
  }
  g_strfreev(current);
  environment_.push_back("HOME=" + home.string());
  environment_.push_back("XDG_CONFIG_HOME=" + config.string());
  environment_.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
  environment_.push_back("XDG_DATA_HOME=" + (root() / "data").string());
  environment_.push_back("XDG_STATE_HOME=" + (root() / "state").string());
  environment_.push_back("XDG_RUNTIME_DIR=" +
                         (pipewire_ ? pipewire_->environment().runtime_dir() : runtime).string());
  // The keyfile backend stores settings under XDG_CONFIG_HOME, so the gsettings tool and the
  // daemon see the same values without a dconf service.
  environment_.push_back("GSETTINGS_BACKEND=keyfile");
  if (!options_.ggml_worker.empty()) {
    environment_.push_back("VOCETTE_TEST_GGML_WORKER=" + options_.ggml_worker.string());
  }
  if (!options_.detection_model.empty()) {
    environment_.push_back("VOCETTE_TEST_VAD_MODEL=" + options_.detection_model.string());
  }
  if (options_.schema && !options_.schema_in_prefix) {
    environment_.push_back("GSETTINGS_SCHEMA_DIR=" + schemas.string());
  } else {
    // A schema installed on this machine must not stand in for the missing one, nor
    // for the prefix's.
    environment_.push_back("XDG_DATA_DIRS=" + no_data.string());
  }

  std::vector<fs::path> service_dirs;
  // A daemon started by activation does not go through start(), so the variables are set on this
  // process before the bus is made. The old values are kept for the destructor, with nullopt
  // marking a name that was unset rather than empty.
  if (options_.activation) {
    service_dirs.push_back(options_.prefix / "share/dbus-1/services");
    for (const auto& entry : environment_) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const char* old = g_getenv(name.c_str());
      saved_variables_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      // The value begins one past the "=": for "HOME=/x" that is offset 5.
      g_setenv(name.c_str(), entry.c_str() + eq + 1, TRUE);
    }
  }
  bus_ = std::make_unique<PrivateBus>(service_dirs);
  if (!bus_->up()) return std::unexpected("private bus: " + bus_->error());
  // The address exists only once the bus is up, so it is added last and is not among the variables
  // saved above.
  environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  return {};
}

DaemonSandbox::~DaemonSandbox() {
  for (auto& daemon : daemons_) {
    // A pid that has been waited for may already belong to another process, so it must not be
    // signalled.
    if (daemon.reaped) continue;
    kill(daemon.pid, SIGTERM);
    if (!wait_for_exit(daemon.pid, 15s)) {
      kill(daemon.pid, SIGKILL);
      waitpid(daemon.pid, nullptr, 0);
    }
  }
  // Whatever a killed daemon left behind was adopted here; it goes too.
  for (pid_t orphan : orphaned_workers()) {
    kill(orphan, SIGKILL);
    waitpid(orphan, nullptr, 0);
  }
  // The bus (and with it an activated daemon) goes before the variables come back.
  bus_.reset();
  // Going backwards writes the earliest saved value last, which is the original one should a name
  // occur twice.
  for (auto it = saved_variables_.rbegin(); it != saved_variables_.rend(); ++it) {
    if (it->second)
      g_setenv(it->first.c_str(), it->second->c_str(), TRUE);
    else
      g_unsetenv(it->first.c_str());
  }
  // Before the lock goes, so the next holder finds the prefix as it was.
  if (compiled_in_prefix_) {
    std::error_code ec;
    fs::remove(compiled_schemas(options_.prefix), ec);
  }
}

std::expected<void, std::string> DaemonSandbox::set(const std::string& key,
                                                    const std::string& value) const {
  std::vector<std::string> argv{program("gsettings")};
  // The environment hides the prefix's schema directory from the usual search, so the tool has to
  // be pointed at it. Otherwise GSETTINGS_SCHEMA_DIR already leads to the schema.
  if (options_.schema_in_prefix) {
    argv.push_back("--schemadir");
    argv.push_back(installed_schemas(options_.prefix).string());
  }
  for (const std::string& arg : {std::string("set"), std::string(kSchemaId), key, value})
    argv.push_back(arg);
  auto ran = run_captured(argv, environment_);
  if (!ran.started) return std::unexpected("gsettings: " + ran.error);
  if (!ran.exited || ran.exit_status != 0)
    return std::unexpected("gsettings set " + key + " " + value + " failed: " + ran.err);
  return {};
}

std::expected<void, std::string> DaemonSandbox::keep_dictation_cheap() const {
  // Values are GVariant text, so strings carry their own inner quotes and the unsigned type is
  // spelled out. The first failure stops the loop and leaves the earlier keys set.
  for (auto [key, value] :
       {std::pair{"recognition-backend", "'cpu'"}, std::pair{"recognition-threads", "uint32 2"},
        std::pair{"language", "'en'"}, std::pair{"live-transcription-mode", "'off'"}}) {
    if (auto done = set(key, value); !done) return done;
  }
  return {};
}

std::expected<std::unique_ptr<BusClient>, std::string> DaemonSandbox::connect(
    bool own_shell) const {
  return BusClient::connect(bus_->address(), own_shell);
}

std::expected<pid_t, std::string> DaemonSandbox::start() {
  Daemon daemon;
  // Numbering by start keeps the output of earlier daemons readable: the second one writes
  // daemon-2.out and daemon-2.err. A failed spawn adds no record, so its number is used again.
  const std::string n = std::to_string(daemons_.size() + 1);
  daemon.out = root() / ("daemon-" + n + ".out");
  daemon.err = root() / ("daemon-" + n + ".err");

  const std::string path = daemon_path(options_.prefix).string();
  // These arrays only borrow text from options_, path and environment_, which must not change
  // before the spawn. The casts are needed because the POSIX call takes non-const pointers.
  std::vector<char*> argv;
  for (const auto& word : options_.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, daemon.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemon.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A wrapper is looked up in PATH, while the daemon is run by its own path. With a wrapper the
  // pid is the wrapper's, and becomes the daemon's only if the wrapper execs it.
  const int rc =
      options_.wrapper.empty()
          ? posix_spawn(&daemon.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data())
          : posix_spawnp(&daemon.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) return std::unexpected("cannot start " + path + ": " + g_strerror(rc));
  daemons_.push_back(daemon);
  return daemon.pid;
}

std::expected<pid_t, std::string> DaemonSandbox::start_and_wait(std::chrono::milliseconds limit) {
  auto started = start();
  if (!started) return started;
  const pid_t pid = *started;
  bool ended = false;
  const bool owned = wait_until(
      [&] {
        if (bus_->has_owner(kBusName)) return true;
        int status = 0;
        // This check also reaps the process, so the record must be marked at once; a later wait or
        // signal would hit a pid that is no longer ours. The last record is the one start() just
        // added.
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (ended) daemons_.back().reaped = true;
        return ended;
      },
      limit, 20ms);
  // An early end also makes the wait succeed, so it has to be tested before the name.
  if (ended) return std::unexpected("the daemon ended at start: " + stderr_text(pid));
  if (!owned) return std::unexpected("the daemon did not take its bus name in time");
  return pid;
}

const DaemonSandbox::Daemon* DaemonSandbox::find(pid_t pid) const {
  for (const auto& d : daemons_)
    if (d.pid == pid) return &d;
  return nullptr;
}

std::optional<DaemonExit> DaemonSandbox::wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  Daemon* daemon = const_cast<Daemon*>(find(pid));
  // An unknown or already reaped pid gives the same empty result as a time-out. An exit can
  // therefore be collected only once.
  if (!daemon || daemon->reaped) return std::nullopt;
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return std::nullopt;
  daemon->reaped = true;
  if (WIFEXITED(status)) return DaemonExit{true, WEXITSTATUS(status)};
  // An exit with code 3 gives {true, 3}; an end by SIGKILL gives {false, 9}.
  return DaemonExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

std::string DaemonSandbox::stderr_text(pid_t pid) const {
  const Daemon* d = find(pid);
  // The file is read as it stands, so this also works while the daemon is running. An unknown pid
  // gives empty text.
  return d ? read_file(d->err) : std::string();
}

std::string DaemonSandbox::stdout_text(pid_t pid) const {
  const Daemon* d = find(pid);
  return d ? read_file(d->out) : std::string();
}

bool DaemonSandbox::is_worker(pid_t pid) const {
  std::error_code ec;
  // A zombie has no executable left: it has ended, which is all a test asks.
  const fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return false;
  // Compares the files themselves and not their paths, so a prefix reached through a symlink still
  // matches.
  return fs::equivalent(exe, worker_path(options_.prefix), ec);
}

std::vector<pid_t> DaemonSandbox::worker_processes(pid_t daemon) const {
  std::vector<pid_t> out;
  // Looks at direct children only; a worker started by an intermediate process is not found
  // through the daemon's pid.
  for (pid_t child : children_of(daemon))
    if (is_worker(child)) out.push_back(child);
  return out;
}

std::vector<pid_t> DaemonSandbox::orphaned_workers() const {
  // As the subreaper set up in prepare(), this process becomes the parent of workers whose daemon
  // has died, so they appear among its own children.
  return worker_processes(getpid());
}

}  // namespace vocette::test
