// SPDX-License-Identifier: GPL-3.0-or-later
// Everything one black-box test of the installed daemon needs: a private home with its
// own XDG directories, the compiled settings schema with the keyfile backend, a model
// file carrying the test worker's script, a private bus, optionally a headless PipeWire,
// and the staged `vocette-daemon` as a child process with exactly that environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_client.h"
#include "pipewire_harness.h"
#include "private_bus.h"
#include "raii.h"
#include "scratch_dir.h"

namespace vocette::test {

struct DaemonSandboxOptions {
  // Where the staged build installed the daemon, the test worker and the fixtures.
  std::filesystem::path prefix;
  // Without it the daemon finds no schema at all, not even a system-wide one.
  bool schema = true;
  // The schema compiled into the prefix's own schema directory, where the installed
  // programs find it by themselves, and no variable naming a schema directory; `set`
  // then reaches it with `gsettings --schemadir`. The prefix is shared by parallel
  // tests, so this and `schema` false each hold a lock on it for the sandbox's life.
  bool schema_in_prefix = false;
  bool pipewire = false;
  // The bus may start the daemon itself from the staged activation file; the sandbox's
  // variables are then this process's too, since the bus hands its own to the daemon.
  bool activation = false;
  // The recognition worker's control file (tests/workers/README.md), installed as the
  // user's "base" model; the worker logs its events to worker_log().
  std::string worker_script;
  // Without the user's model, the models installed in the prefix serve (the reference
  // worker's), and worker_script is unused.
  bool user_model = true;
  // A program the daemon runs under (a heap profiler: "heaptrack", "-o", FILE), looked
  // up in PATH; the daemon's own pid is then the bus name's, not the one start() returns.
  std::vector<std::string> wrapper;
  // A real model file to install as the user's "base" model in place of the script, and
  // the worker that the test worker hands such a ggml file to (tests/workers/README.md).
  std::filesystem::path user_model_file;
  std::filesystem::path ggml_worker;
  // A ggml speech-detection model that the ggml worker runs in place of the prefix's.
  std::filesystem::path detection_model;
};

// Held while something depends on what the prefix's schema directory holds (a sandbox
// with `schema` false or `schema_in_prefix`; a test that has the daemon find no schema).
std::expected<UniqueFd, std::string> lock_prefix_schemas(const std::filesystem::path& prefix);

// How the daemon ended.
struct DaemonExit {
  bool exited = false;  // by exit(), not by a signal
  int status = -1;      // exit status, or the signal's number
};

// Why a test that plays speech into the sandbox's microphone cannot run here: the
// sandbox's own reasons, and with PipeWire also the tools that make the speech.
std::optional<std::string> speaking_sandbox_unavailable_reason(const DaemonSandboxOptions& options);

class DaemonSandbox {
 public:
  // Why this machine or build cannot run the sandbox (a missing program, no staged
  // prefix), or nothing.
  static std::optional<std::string> unavailable_reason(const DaemonSandboxOptions& options);

  static std::expected<std::unique_ptr<DaemonSandbox>, std::string> create(
      DaemonSandboxOptions options);
  // A daemon still running is stopped (SIGTERM, then SIGKILL) and reaped.
  ~DaemonSandbox();
  DaemonSandbox(const DaemonSandbox&) = delete;
  DaemonSandbox& operator=(const DaemonSandbox&) = delete;

  const PrivateBus& bus() const noexcept { return *bus_; }
  PipeWireHarness* pipewire() const noexcept { return pipewire_.get(); }
  const std::filesystem::path& root() const noexcept { return root_.path(); }
  std::filesystem::path prefix() const { return options_.prefix; }
  std::filesystem::path worker_log() const { return root() / "worker.log"; }
  // The daemon's whole environment; also what `gsettings` and the exporter run with.
  const std::vector<std::string>& environment() const noexcept { return environment_; }

  // `gsettings set` from outside the daemon; the keyfile backend carries it across.
  std::expected<void, std::string> set(const std::string& key, const std::string& value) const;
  // Settings that keep a test's dictation cheap: the CPU back end with a fixed thread
  // count (no measurement pass), English, and no live transcripts.
  std::expected<void, std::string> keep_dictation_cheap() const;

  // A client of the private bus: the shell (owning org.gnome.Shell) or anyone else.
  std::expected<std::unique_ptr<BusClient>, std::string> connect(bool own_shell) const;

  // Starts the staged daemon; one at a time per call, several may run at once.
  std::expected<pid_t, std::string> start();
  // Starts the daemon and waits until it owns its bus name.
  std::expected<pid_t, std::string> start_and_wait(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The most recently started daemon.
  pid_t pid() const noexcept { return daemons_.empty() ? -1 : daemons_.back().pid; }

  // Waits for a daemon started here to end by itself; nothing on time-out.
  std::optional<DaemonExit> wait_for_exit(
      pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What a daemon wrote to standard error and standard output so far.
  std::string stderr_text(pid_t pid) const;
  std::string stdout_text(pid_t pid) const;

  // Live recognition-worker processes (the test worker, under its staged name) among the
  // daemon's children; after the daemon has ended, among the orphans it left, which this
  // process adopts as the subreaper.
  std::vector<pid_t> worker_processes(pid_t daemon) const;
  std::vector<pid_t> orphaned_workers() const;

 private:
  struct Daemon {
    pid_t pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
    bool reaped = false;
  };

  explicit DaemonSandbox(DaemonSandboxOptions options) : options_(std::move(options)) {}
  const Daemon* find(pid_t pid) const;
  std::expected<void, std::string> prepare();
  bool is_worker(pid_t pid) const;

  DaemonSandboxOptions options_;
  ScratchDir root_{"vocette-daemon"};
  std::unique_ptr<PipeWireHarness> pipewire_;
  std::unique_ptr<PrivateBus> bus_;
  std::vector<std::string> environment_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_variables_;
  std::vector<Daemon> daemons_;
  UniqueFd prefix_schema_lock_;
  bool compiled_in_prefix_ = false;
};

// The prefix's schema directory and its compiled schema, which the programs installed
// there read when the system's directories lack the schema.
std::filesystem::path prefix_schema_dir(const std::filesystem::path& prefix);

}  // namespace vocette::test
