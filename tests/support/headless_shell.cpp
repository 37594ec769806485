// SPDX-License-Identifier: GPL-3.0-or-later
#include "headless_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "run_tool.h"
#include "wait_until.h"

namespace vocette::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWaylandDisplay = "wayland-0";
// A window opened with open_window() needs a different title, since lookups take the first window
// whose title matches.
constexpr const char* kTargetTitle = "vocette-target";

// A file that cannot be opened reads as an empty string, so callers can poll before a window has
// written anything, but cannot tell a missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes ownership of the error and frees it, so the pointer must not be used afterwards. Null is
// accepted and gives a generic text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text) {
  // JSON escaping keeps quotes and backslashes in the text from ending the literal early: a"b
  // becomes "a\"b". The text must be valid UTF-8, because dump() throws otherwise.
  return nlohmann::json(text).dump();
}

// Mutter dies at start when it cannot make its X socket there.
std::expected<void, std::string> x11_socket_dir() {
  const fs::path dir = "/tmp/.X11-unix";
  // mkdir() applies the umask to the mode, so chmod() sets the sticky, world-writable bits again.
  // A directory that already exists keeps its mode.
  if (!fs::exists(dir) && ::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  // This also catches a failed mkdir(), since access() fails on a missing directory.
  if (::access(dir.c_str(), W_OK) != 0)
    return std::unexpected(dir.string() + " is not writable, so Xwayland cannot start");
  return {};
}

}  // namespace

std::optional<std::string> HeadlessShell::unavailable_reason() {
  if (auto missing = missing_tool({"gnome-shell", "gjs", "dbus-daemon", "gsettings", "env"}))
    return missing;
  if (!fs::exists(VOCETTE_TARGET_WINDOW_SCRIPT)) return "the target window script is missing";
  return std::nullopt;
}

std::expected<std::unique_ptr<HeadlessShell>, std::string> HeadlessShell::start(
    HeadlessShellOptions options) {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  std::unique_ptr<HeadlessShell> shell(new HeadlessShell());
  shell->options_ = std::move(options);
  if (!shell->root_.made()) return std::unexpected(shell->root_.error());
  // The log is read into the message while the shell object still exists. Returning then destroys
  // the object, whose destructor copes with a launch that stopped at any step.
  if (auto launched = shell->launch(); !launched) {
    return std::unexpected(launched.error() + "\nshell log:\n" + shell->log());
  }
  return shell;
}

std::expected<void, std::string> HeadlessShell::launch() {
  // The caller must have put both variables into this process's environment beforehand: the
  // connection below uses the bus address, and the extension is installed under the data home.
  const char* session_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* data_home = g_getenv("XDG_DATA_HOME");
  if (!session_bus || !data_home)
    return std::unexpected("no private session bus or XDG_DATA_HOME in this process");

  // Without any system bus the shell stops in its login-manager code; an empty
  // one that allows everything serves.
  const fs::path system_socket = root() / "system_bus";
  {
    std::ofstream config(root() / "system-bus.conf");
    config << "<busconfig><type>custom</type><listen>unix:path=" << system_socket.string()
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
  }
  auto bus = ChildProcess::spawn({"dbus-daemon", "--nofork", "--nopidfile",
                                  "--config-file=" + (root() / "system-bus.conf").string()},
                                 root() / "system-bus.log");
  if (!bus) return std::unexpected(bus.error());
  system_bus_ = std::move(*bus);
  // The daemon creates the socket file when it starts to listen, so the file's appearance serves
  // as the sign of readiness.
  if (!wait_until([&] { return fs::exists(system_socket); }, 10s, 10ms))
    return std::unexpected("the stand-in system bus did not start");

  // The extension is installed and enabled before the shell starts, as after a login.
  const fs::path installed =
      fs::path(data_home) / "gnome-shell/extensions" / options_.extension_uuid;
  std::error_code ec;
  // The recursive copy below does not overwrite, so files left from an earlier installation would
  // make it fail.
  fs::remove_all(installed, ec);
  fs::create_directories(installed.parent_path());
  fs::copy(options_.extension_dir, installed, fs::copy_options::recursive, ec);
  if (ec) return std::unexpected("cannot install the extension: " + ec.message());
  // This replaces the whole list, so extensions that were enabled in this setting before are
  // dropped.
  if (auto set = run_tool({"gsettings", "set", "org.gnome.shell", "enabled-extensions",
                           "['" + options_.extension_uuid + "']"});
      !set)
    return std::unexpected(set.error());

  std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + system_socket.string(),
                                "gnome-shell", "--headless", "--wayland",
                                std::string("--wayland-display=") + kWaylandDisplay,
                                "--virtual-monitor", "1280x720", "--unsafe-mode"};
  if (options_.x11) {
    if (auto dir = x11_socket_dir(); !dir) return dir;
  } else {
    // Elements 0 to 5 are env and its arguments and element 6 is gnome-shell, so position 7 makes
    // this the shell's first option. Adding or removing an env argument above must change the
    // number too.
    argv.insert(argv.begin() + 7, "--no-x11");
  }
  auto shell = ChildProcess::spawn(argv, root() / "shell.log");
  if (!shell) return std::unexpected(shell.error());
  shell_ = std::move(*shell);

  GError* error = nullptr;
  // A connection of its own, not GLib's shared one, so that its lifetime is the harness's to
  // decide; the remote desktop session ends with it.
  connection_.reset(g_dbus_connection_new_for_address_sync(
      session_bus,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection_)
    return std::unexpected("cannot connect to the session bus: " + error_text(error));
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);

  // The name is taken before the evaluation interface is exported: wait for an answer.
  if (!wait_until([&] { return !shell_.running() ? true : eval("1").has_value(); }, 60s, 50ms) ||
      !shell_.running())
    return std::unexpected("the shell did not come up");
  const std::string uuid = js_string(options_.extension_uuid);
  // The script yields the extension's state number once it is loaded without an error. An error
  // text or 'absent' is rendered as a quoted string, can never equal 1, and ends up in the failure
  // message.
  auto enabled =
      wait_for_eval("(() => { const e = imports.ui.main.extensionManager.lookup(" + uuid +
                        "); return e ? (e.error ? String(e.error) : e.state) : 'absent'; })()",
                    "1", 30s);
  if (!enabled) return std::unexpected("the extension is not enabled: " + enabled.error());
  // A headless shell has no input device, so Wayland clients get no keyboard and no text
  // input at all; this stands for the machine's keyboard.
  auto keyboard = eval(
      "const C = imports.gi.Clutter; globalThis.vocetteHarnessKeyboard = C.get_default_backend()"
      ".get_default_seat().create_virtual_device(C.InputDeviceType.KEYBOARD_DEVICE); true");
  if (!keyboard) return std::unexpected("cannot add a keyboard: " + keyboard.error());
  if (options_.x11) {
    // The X display is chosen on the shell's side, so it is read from the shell's own environment
    // instead of being fixed like the Wayland name.
    auto display = wait_for_eval("imports.gi.GLib.getenv('DISPLAY') !== null", "true", 30s);
    if (!display) return std::unexpected("Xwayland did not start: " + display.error());
    // Eval renders a string as JSON, so ":0" arrives with its quotes and has to be parsed. A
    // failed call or a result that is not a string gives an empty value.
    auto read_env = [&](const char* name) {
      auto value = eval(std::string("imports.gi.GLib.getenv('") + name + "') ?? ''");
      auto text = value ? nlohmann::json::parse(*value, nullptr, false) : nlohmann::json();
      return text.is_string() ? text.get<std::string>() : std::string();
    };
    display_ = read_env("DISPLAY");
    xauthority_ = read_env("XAUTHORITY");
  }
  return {};
}

HeadlessShell::~HeadlessShell() {
  // The check skips the call after a launch that failed before the shell or the connection
  // existed. The windows are then stopped before the shell they are clients of, and the shell
  // before its system bus.
  if (shell_.running() && connection_) (void)eval("imports.ui.main.overview.hide(); true");
  connection_.reset();
  for (auto& [title, window] : windows_) window.stop();
  target_.stop();
  shell_.stop();
  system_bus_.stop();
}

// Runs a script in the shell and returns its last value rendered as JSON, so true gives the text
// true and a string keeps its quotes. A D-Bus failure and a script that threw both come back as
// the error. The call blocks for up to ten seconds.
std::expected<std::string, std::string> HeadlessShell::eval(const std::string& script) const {
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
      g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      10000, nullptr, &error));
  if (!reply) return std::unexpected(error_text(error));
  gboolean ok = FALSE;
  const char* result = nullptr;
  // The &s format borrows the string from the reply, so it is copied into a std::string before the
  // reply is released.
  g_variant_get(reply.get(), "(b&s)", &ok, &result);
  if (!ok) return std::unexpected(std::string(result));
  return std::string(result);
}

// Compares the rendered JSON text exactly and treats a failed evaluation as not yet. The script
// runs again on every poll, so it must bear repetition; the last outcome is kept for the error
// message.
std::expected<void, std::string> HeadlessShell::wait_for_eval(
    const std::string& script, const std::string& expected, std::chrono::milliseconds limit) const {
  std::string last;
  const bool seen = wait_until(
      [&] {
        auto value = eval(script);
        last = value ? *value : "error: " + value.error();
        return value && *value == expected;
      },
      limit, 20ms);
  if (seen) return {};
  return std::unexpected(script + " renders as " + last + ", not " + expected);
}

std::expected<void, std::string> HeadlessShell::open_target(bool entry) {
  const fs::path out = root() / "target.txt";
  std::vector<std::string> argv{"env", std::string("WAYLAND_DISPLAY=") + kWaylandDisplay,
                                "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1",
                                // In the C locale GTK picks no input method of its own accord.
                                "GTK_IM_MODULE=wayland", "gjs", VOCETTE_TARGET_WINDOW_SCRIPT,
                                out.string()};
  if (entry) argv.push_back("entry");
  auto target = ChildProcess::spawn(argv, root() / "target.log");
  if (!target) return std::unexpected(target.error());
  target_ = std::move(*target);
  // Recorded before activate_target(), which looks the title up here to learn that it must wait
  // for a text input.
  kinds_.emplace_back(kTargetTitle, WindowKind::kWaylandText);
  if (auto shown =
          wait_for_eval("global.get_window_actors().some(a => a.meta_window.get_title() === " +
                            js_string(kTargetTitle) + ")",
                        "true", 30s);
      !shown)
    return std::unexpected("the target window did not appear: " + shown.error() + "\n" +
                           read_file(root() / "target.log"));
  return activate_target();
}

std::expected<void, std::string> HeadlessShell::activate_target() const {
  return focus_window(kTargetTitle);
}

std::expected<void, std::string> HeadlessShell::focus_target() const {
  return activate_target();
}

// Each poll drops the focus again and then evaluates the comparison, whose value is what the wait
// looks at.
std::expected<void, std::string> HeadlessShell::unfocus_target() const {
  return wait_for_eval(
      "global.display.unset_input_focus(global.get_current_time());"
      " imports.ui.main.inputMethod.currentFocus === null",
      "true", 10s);
}

std::string HeadlessShell::target_text() const {
  return read_file(root() / "target.txt");
}

// Each log line is a time in microseconds, a space and a JSON string: 1500000 "hi" becomes the
// text hi at 1.5 seconds on the steady clock. Lines without a space, or whose remainder is not a
// complete JSON string, such as one still being written, are left out.
std::vector<HeadlessShell::TextChange> HeadlessShell::target_changes() const {
  std::vector<TextChange> out;
  std::istringstream lines(read_file(root() / "target.txt.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // The window's clock is the monotonic one, as steady_clock's is on Linux.
    const std::chrono::microseconds at(std::stoll(line.substr(0, space)));
    auto text = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    if (!text.is_string()) continue;
    out.push_back({std::chrono::steady_clock::time_point(at), text.get<std::string>()});
  }
  return out;
}

bool HeadlessShell::wait_for_target_text(const std::string& text,
                                         std::chrono::milliseconds limit) const {
  return wait_until([&] { return target_text() == text; }, limit, 10ms);
}

fs::path HeadlessShell::window_file(const std::string& title) const {
  return root() / ("window-" + title + ".txt");
}

// Starts a client of the given kind, waits until the shell lists a window with its title, then
// focuses it. The title also names the window's text and log files, so it must be unique and
// usable in a file name.
std::expected<void, std::string> HeadlessShell::open_window(const std::string& title,
                                                            WindowKind kind) {
  const fs::path out = window_file(title);
  const bool x11 = kind == WindowKind::kX11Text || kind == WindowKind::kX11Terminal;
  if (x11 && display_.empty()) return std::unexpected("the shell runs without Xwayland");
  // env takes its -u options before any assignment, so WAYLAND_DISPLAY is removed first and set
  // again further down for Wayland windows alone.
  std::vector<std::string> argv{"env", "-u", "WAYLAND_DISPLAY", "NO_AT_BRIDGE=1"};
  if (x11) {
    argv.insert(argv.end(), {"DISPLAY=" + display_,
                             "XAUTHORITY=" + xauthority_, "LC_ALL=C.UTF-8"});
  } else {
    // In the C locale GTK picks no input method of its own accord.
    argv.insert(argv.end(),
                {std::string("WAYLAND_DISPLAY=") + kWaylandDisplay, "GTK_IM_MODULE=wayland"});
  }
  if (kind == WindowKind::kX11Terminal) {
    // Truncates the file, because cat appends and would otherwise add to text left by an earlier
    // window. The path is handed to sh as $0, which spares quoting it inside the script.
    std::ofstream(out).flush();
    // The program reads the tty byte by byte, unechoed, and keeps every byte: what
    // a paste or a key sent the terminal arrives in the file as the terminal sent it.
    argv.insert(argv.end(), {"xterm", "-T", title, "-e", "sh", "-c",
                             "stty -icanon -echo && exec cat >> \"$0\"", out.string()});
  } else {
    argv.insert(argv.end(), {"GDK_BACKEND=" + std::string(x11 ? "x11" : "wayland"), "gjs",
                             VOCETTE_TARGET_WINDOW_SCRIPT, out.string(),
                             kind == WindowKind::kWaylandNoText      ? "label"
                             : kind == WindowKind::kWaylandTwoFields ? "entries"
                                                                     : "text",
                             title});
  }
  auto window = ChildProcess::spawn(argv, root() / ("window-" + title + ".log"));
  if (!window) return std::unexpected(window.error());
  // Stored before the wait, so the destructor stops the process even when its window never
  // appears.
  windows_.emplace_back(title, std::move(*window));
  kinds_.emplace_back(title, kind);
  if (auto shown =
          wait_for_eval("global.get_window_actors().some(a => a.meta_window.get_title() === " +
                            js_string(title) + ")",
                        "true", 30s);
      !shown)
    return std::unexpected("the window did not appear: " + shown.error() + "\n" +
                           read_file(root() / ("window-" + title + ".log")));
  return focus_window(title);
}

// Evaluates one script every 250 ms until it returns true. An unfocused window is activated, and a
// later pass confirms the focus. A text view that has the focus but no text input loses the focus,
// so that the following pass activates it anew.
std::expected<void, std::string> HeadlessShell::focus_window(const std::string& title) const {
  auto kind = std::find_if(kinds_.begin(), kinds_.end(),
                           [&](const auto& k) { return k.first == title; });
  if (kind == kinds_.end()) return std::unexpected("no window " + title);
  // A Wayland text view is focused once the input method has its text input (its
  // first request can come before the shell counts the window as focused, and is then
  // lost: it is focused afresh); any other window once the shell says it has the focus.
  const bool text_input =
      kind->second == WindowKind::kWaylandText || kind->second == WindowKind::kWaylandTwoFields;
  const std::string activate =
      "(() => { const Main = imports.ui.main; Main.overview.hide();"
      " const w = global.get_window_actors().map(a => a.meta_window)"
      "   .find(w => w.get_title() === " +
      js_string(title) +
      ");"
      " if (!w) return false;"
      " const focused = global.display.focus_window === w;"
      " if (focused && (" +
      (text_input ? "Main.inputMethod.currentFocus !== null" : "true") +
      ")) return true;"
      " if (focused) global.display.unset_input_focus(global.get_current_time());"
      " else Main.activateWindow(w);"
      " return false; })()";
  std::string last;
  const bool focused = wait_until(
      [&] {
        auto value = eval(activate);
        last = value ? *value : value.error();
        return value && *value == "true";
      },
      20s, 250ms);
  if (!focused) return std::unexpected("the window " + title + " never got the focus: " + last);
  // An X client learns of its focus from the X server a moment after the shell decides.
  if (!text_input) std::this_thread::sleep_for(300ms);
  return {};
}

std::string HeadlessShell::window_text(const std::string& title) const {
  return read_file(window_file(title));
}

bool HeadlessShell::wait_for_window_text(const std::string& title, const std::string& text,
                                         std::chrono::milliseconds limit) const {
  return wait_until([&] { return window_text(title) == text; }, limit, 10ms);
}

// Creates and starts the session on first use; later calls return at once. The path is stored only
// after Start succeeds, so a failed attempt leaves it empty and the next call tries again.
std::expected<void, std::string> HeadlessShell::remote_session() {
  GError* error = nullptr;
  if (remote_session_.empty()) {
    // The session lives as long as this connection, which the harness keeps.
    GVariantPtr created(g_dbus_connection_call_sync(
        connection_.get(), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
        "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
    if (!created) return std::unexpected("remote desktop: " + error_text(error));
    const char* path = nullptr;
    g_variant_get(created.get(), "(&o)", &path);
    const std::string session = path;
    GVariantPtr started(g_dbus_connection_call_sync(
        connection_.get(), "org.gnome.Mutter.RemoteDesktop", session.c_str(),
        "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error));
    if (!started) return std::unexpected("remote desktop session: " + error_text(error));
    remote_session_ = session;
  }
  return {};
}

// Sends one press or one release, so a full keystroke takes two calls. The key is named by its
// symbol and not its position: 0x61 is the letter a.
std::expected<void, std::string> HeadlessShell::press_key(uint32_t keysym, bool pressed) {
  if (auto session = remote_session(); !session) return session;
  GError* error = nullptr;
  GVariantPtr sent(g_dbus_connection_call_sync(
      connection_.get(), "org.gnome.Mutter.RemoteDesktop", remote_session_.c_str(),
      "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
      g_variant_new("(ub)", keysym, pressed), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &error));
  if (!sent) return std::unexpected("key " + std::to_string(keysym) + ": " + error_text(error));
  return {};
}

// Keys go down in the given order and come up in reverse, so for Control and V the modifier is
// still held when V is released.
std::expected<void, std::string> HeadlessShell::press_chord(const std::vector<uint32_t>& keysyms) {
  for (uint32_t k : keysyms)
    if (auto done = press_key(k, true); !done) return done;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
    if (auto done = press_key(*it, false); !done) return done;
  return {};
}

std::string HeadlessShell::log() const {
  return read_file(root() / "shell.log");
}

}  // namespace vocette::test
