// SPDX-License-Identifier: GPL-3.0-or-later
// A real GNOME Shell for tests: headless, on its own Wayland display, with the
// extension under test installed and enabled before it starts, a stand-in system
// bus, the shell's evaluation interface (unsafe mode), Mutter's remote-desktop
// keyboard for key chords a user would press, and a GTK window to dictate into.
// The session bus, home and XDG directories are this process's own at the time
// of start (a DaemonSandbox with activation puts its private ones there).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipewire_harness.h"
#include "raii.h"
#include "scratch_dir.h"

namespace vocette::test {

struct HeadlessShellOptions {
  // The extension's package as the shell loads it (metadata.json at its top).
  std::filesystem::path extension_dir;
  std::string extension_uuid;
  // Xwayland too, for X11 windows (needs a writable /tmp/.X11-unix, made if missing).
  bool x11 = false;
};

// The windows a test can open besides the target: what they are and how they take text.
enum class WindowKind {
  kWaylandText,     // GTK 3 text view on Wayland: text through the input method
  kWaylandTwoFields,  // GTK 3 window with two entries (Tab between them); text as ["a","b"]
  kWaylandNoText,   // GTK 3 window with only a label: nothing to type into
  kX11Text,         // GTK 3 text view on X11 (XWayland): no text input, paste only
  kX11Terminal,     // xterm running a program that records what it reads from the tty
};

class HeadlessShell {
 public:
  // Why this machine cannot run a headless shell (a missing program), or nothing.
  static std::optional<std::string> unavailable_reason();

  // Starts the shell and waits until it answers and the extension is enabled.
  static std::expected<std::unique_ptr<HeadlessShell>, std::string> start(
      HeadlessShellOptions options);
  // Hides the overview (the shell crashes on exit with it up), then stops the
  // window, the shell and the system bus.
  ~HeadlessShell();
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // JavaScript run inside the shell; its value as the shell renders it (JSON),
  // or the exception's text as the error.
  std::expected<std::string, std::string> eval(const std::string& script) const;
  // Polls `script` until it renders as `expected`; the last rendering on failure.
  std::expected<void, std::string> wait_for_eval(
      const std::string& script, const std::string& expected,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Opens the GTK target window (a text view, or a one-line entry), gives it the
  // keyboard focus and waits until the shell's input method has a text input.
  std::expected<void, std::string> open_target(bool entry = false);
  // Takes the keyboard focus away from every window: nothing can take text.
  std::expected<void, std::string> unfocus_target() const;
  std::expected<void, std::string> focus_target() const;
  // What the target window holds now, and the history of its changes.
  std::string target_text() const;
  struct TextChange {
    std::chrono::steady_clock::time_point when;
    std::string text;
  };
  std::vector<TextChange> target_changes() const;
  bool wait_for_target_text(const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Opens another window, `title` naming it, and gives it the keyboard focus.
  std::expected<void, std::string> open_window(const std::string& title, WindowKind kind);
  std::expected<void, std::string> focus_window(const std::string& title) const;
  // What the window holds (the terminal: every byte its program read), waiting for it.
  std::string window_text(const std::string& title) const;
  bool wait_for_window_text(const std::string& title, const std::string& text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Presses the keys (X keysyms) in order and releases them in reverse, through
  // Mutter's remote-desktop session: what the shell's key bindings see from a user.
  std::expected<void, std::string> press_chord(const std::vector<uint32_t>& keysyms);
  // One key down or up, for keys a user still holds when something happens.
  std::expected<void, std::string> press_key(uint32_t keysym, bool pressed);

  // The shell's log so far (its standard output and error).
  std::string log() const;
  const std::filesystem::path& root() const noexcept { return root_.path(); }

 private:
  HeadlessShell() = default;
  std::expected<void, std::string> launch();
  std::expected<void, std::string> activate_target() const;
  std::expected<void, std::string> remote_session();
  std::filesystem::path window_file(const std::string& title) const;

  HeadlessShellOptions options_;
  ScratchDir root_{"vocette-shell"};
  ChildProcess system_bus_;
  ChildProcess shell_;
  ChildProcess target_;
  std::vector<std::pair<std::string, ChildProcess>> windows_;
  std::vector<std::pair<std::string, WindowKind>> kinds_;
  // The shell's X display and its key, for X clients.
  std::string display_;
  std::string xauthority_;
  GObjectPtr<GDBusConnection> connection_;
  std::string remote_session_;
};

// X keysyms of the keys a test presses.
namespace keysym {
inline constexpr uint32_t kSuperL = 0xffeb;
inline constexpr uint32_t kAltL = 0xffe9;
inline constexpr uint32_t kShiftL = 0xffe1;
inline constexpr uint32_t kTab = 0xff09;
inline constexpr uint32_t kD = 0x0064;
inline constexpr uint32_t kX = 0x0078;
}  // namespace keysym

}  // namespace vocette::test
