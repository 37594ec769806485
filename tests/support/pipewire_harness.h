// SPDX-License-Identifier: GPL-3.0-or-later
// A private, headless PipeWire with WirePlumber and a virtual microphone, for tests that
// capture real audio. Every harness starts its own servers in fresh XDG directories and
// stops them by PID, so tests never share state or touch a user's session.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vocette::test {

// The virtual microphone: a loopback whose sink side ("test_mic_in") is what players
// write to and whose source side ("test_mic") is what the capture records.
inline constexpr const char* kTestMicrophone = "test_mic";
inline constexpr const char* kTestMicrophoneInput = "test_mic_in";

// A child process stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] (looked up in PATH) with stdout and stderr appended to log.
  static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& log);

  pid_t pid() const noexcept { return pid_; }
  bool running();
  // Waits for the process to end by itself; returns its wait status, or nothing on timeout.
  std::optional<int> wait_for_exit(int timeout_ms);
  void stop();

 private:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  pid_t pid_ = -1;
};

// Private XDG directories put into this process's environment (and so inherited by the
// children and seen by in-process PipeWire clients); the previous values come back on
// destruction. With no server started it is a machine where PipeWire is not running.
class PipeWireEnvironment {
 public:
  static std::expected<std::unique_ptr<PipeWireEnvironment>, std::string> create();
  ~PipeWireEnvironment();
  PipeWireEnvironment(const PipeWireEnvironment&) = delete;
  PipeWireEnvironment& operator=(const PipeWireEnvironment&) = delete;

  const std::filesystem::path& root() const noexcept { return root_.path(); }
  std::filesystem::path runtime_dir() const { return root() / "runtime"; }
  std::filesystem::path config_dir() const { return root() / "config"; }
  std::filesystem::path state_dir() const { return root() / "state"; }

 private:
  PipeWireEnvironment() = default;
  ScratchDir root_{"vocette-pipewire"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class PipeWireHarness {
 public:
  // Why this machine cannot run the harness (a missing program), or nothing.
  static std::optional<std::string> unavailable_reason();

  enum class Microphone { Virtual, None };

  // Starts PipeWire and WirePlumber and waits until "test_mic" is the default source;
  // with Microphone::None there is no source at all, and it waits for WirePlumber's
  // default metadata instead.
  static std::expected<std::unique_ptr<PipeWireHarness>, std::string> start(
      Microphone microphone = Microphone::Virtual);
  ~PipeWireHarness();
  PipeWireHarness(const PipeWireHarness&) = delete;
  PipeWireHarness& operator=(const PipeWireHarness&) = delete;

  const PipeWireEnvironment& environment() const noexcept { return *env_; }
  std::filesystem::path scratch_dir() const { return env_->root() / "scratch"; }

  // Plays a sound file into the virtual microphone; `play` waits until it has been played.
  std::expected<ChildProcess, std::string> start_playing(const std::filesystem::path& file);
  std::expected<void, std::string> play(const std::filesystem::path& file);

  // A further virtual microphone named `name` whose node vanishes when the returned
  // process is stopped (a microphone being unplugged).
  std::expected<ChildProcess, std::string> add_removable_microphone(const std::string& name);

  // Stops WirePlumber and PipeWire now, as when the user's audio server goes away.
  void stop_servers();

  // Freezes PipeWire (SIGSTOP) until the harness stops it: a server that hangs with
  // its clients still connected.
  void freeze_server();
  // Lets a frozen PipeWire run again (SIGCONT).
  void thaw_server();

  // Whether a node with this node.name is registered right now.
  bool node_exists(const std::string& name) const;
  // Whether the server has a client connection from the process `pid` right now;
  // nothing if the server cannot be asked.
  std::optional<bool> has_client(pid_t pid) const;
  // The object.serial of the node with this node.name.
  std::optional<std::string> node_serial(const std::string& name) const;

 private:
  PipeWireHarness() = default;
  std::unique_ptr<PipeWireEnvironment> env_;
  ChildProcess pipewire_;
  ChildProcess wireplumber_;
  int log_counter_ = 0;
};

}  // namespace vocette::test
