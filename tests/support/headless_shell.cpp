/*
 * Brings up a private system bus, installs the extension, starts the shell and then drives it over
 * one session-bus connection. Most control goes through eval(), which runs JavaScript in the
 * shell; the waiting methods poll it until the shell reaches the wanted state. The target window
 * is a separate process that reports back through files in the scratch root, which the text
 * readers parse. Key chords use a remote-desktop session opened on first use over the same
 * connection. open_target() has to come before the methods that focus or read the window.
 */
#include "headless_shell.h"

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
constexpr const char* kTargetTitle = "vocette-target";

// A file that cannot be opened reads as an empty string, so pollers can call this before the other
// process has written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes ownership of the error and frees it, so the caller must not touch the pointer afterwards.
// Null is accepted and gives a generic text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text) {
  // JSON quoting escapes quotes, backslashes and control characters, so the text cannot end the
  // literal early: a"b becomes "a\"b".
  return nlohmann::json(text).dump();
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
  // The constructor is private, out of reach of std::make_unique. Because the object exists before
  // launch() runs, a failure halfway is cleaned up by its destructor, which stops the children
  // started so far.
  std::unique_ptr<HeadlessShell> shell(new HeadlessShell());
  shell->options_ = std::move(options);
  if (!shell->root_.made()) return std::unexpected(shell->root_.error());
  if (auto launched = shell->launch(); !launched) {
    // The log is copied into the error while the object, and with it the scratch root, still
    // exists.
    return std::unexpected(launched.error() + "\nshell log:\n" + shell->log());
  }
  return shell;
}

// The steps depend on each other: the shell needs the bus socket and the installed extension when
// it starts, and the later checks need the connection. Each child is moved into its member as soon
// as it is spawned, so an early return leaves it to the destructor.
std::expected<void, std::string> HeadlessShell::launch() {
  const char* session_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* data_home = g_getenv("XDG_DATA_HOME");
  if (!session_bus || !data_home)
    return std::unexpected("no private session bus or XDG_DATA_HOME in this process");

  // Without any system bus the shell stops in its login-manager code; an empty
  // one that allows everything serves.
  const fs::path system_socket = root() / "system_bus";
  {
    // The enclosing block closes the stream, which flushes the configuration to disk before the
    // daemon reads it.
    std::ofstream config(root() / "system-bus.conf");
    config << "<busconfig><type>custom</type><listen>unix:path=" << system_socket.string()
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
  }
  // With --nofork the daemon stays the direct child, so the process held in system_bus_ is the one
  // that has to be stopped later.
  auto bus = ChildProcess::spawn({"dbus-daemon", "--nofork", "--nopidfile",
                                  "--config-file=" + (root() / "system-bus.conf").string()},
                                 root() / "system-bus.log");
  if (!bus) return std::unexpected(bus.error());
  system_bus_ = std::move(*bus);
  if (!wait_until([&] { return fs::exists(system_socket); }, 10s, 10ms))
    return std::unexpected("the stand-in system bus did not start");

  // The extension is installed and enabled before the shell starts, as after a login.
  const fs::path installed =
      fs::path(data_home) / "gnome-shell/extensions" / options_.extension_uuid;
  std::error_code ec;
  // Clearing the old copy keeps files that have since left the package from lingering. Only the
  // parent directory is created next, because the recursive copy makes the last level itself.
  fs::remove_all(installed, ec);
  fs::create_directories(installed.parent_path());
  fs::copy(options_.extension_dir, installed, fs::copy_options::recursive, ec);
  if (ec) return std::unexpected("cannot install the extension: " + ec.message());
  // The value is a GVariant string array that replaces the whole list: for the uuid a@b it is
  // ['a@b'], leaving no other extension in that setting.
  if (auto set = run_tool({"gsettings", "set", "org.gnome.shell", "enabled-extensions",
                           "['" + options_.extension_uuid + "']"});
      !set)
    return std::unexpected(set.error());

  // The env wrapper changes the environment of the shell alone: it drops any outer display and
  // points the system bus at the socket above, while this process keeps its own variables.
  auto shell = ChildProcess::spawn(
      {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + system_socket.string(), "gnome-shell", "--headless",
       "--wayland", "--no-x11", std::string("--wayland-display=") + kWaylandDisplay,
       "--virtual-monitor", "1280x720", "--unsafe-mode"},
      root() / "shell.log");
  if (!shell) return std::unexpected(shell.error());
  shell_ = std::move(*shell);

  GError* error = nullptr;
  // This opens a connection of its own instead of the shared one from g_bus_get. The message-bus
  // flag makes GIO register with the bus, without which calls to named services would not work.
  connection_.reset(g_dbus_connection_new_for_address_sync(
      session_bus,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection_)
    return std::unexpected("cannot connect to the session bus: " + error_text(error));
  // Losing the bus should surface as a failed call in the test, not end the test process.
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);

  // The name is taken before the evaluation interface is exported: wait for an answer.
  if (!wait_until([&] { return !shell_.running() ? true : eval("1").has_value(); }, 60s, 50ms) ||
      !shell_.running())
    return std::unexpected("the shell did not come up");
  const std::string uuid = js_string(options_.extension_uuid);
  // The script renders the extension's error text, or 'absent', in place of its state, so the
  // message after a timeout says what was wrong.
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
  return {};
}

HeadlessShell::~HeadlessShell() {
  // This has to come first, while both the shell and the connection are still there. After a
  // failed launch either may be missing, and then the step is skipped.
  if (shell_.running() && connection_) (void)eval("imports.ui.main.overview.hide(); true");
  connection_.reset();
  target_.stop();
  shell_.stop();
  system_bus_.stop();
}

// Failure can come from two levels: the D-Bus call itself, including its 10-second timeout, or the
// script, where the reply arrives with a false flag and the text describes the failure. The
// no-auto-start flag keeps the bus from launching a shell just to answer.
std::expected<std::string, std::string> HeadlessShell::eval(const std::string& script) const {
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
      g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      10000, nullptr, &error));
  if (!reply) return std::unexpected(error_text(error));
  gboolean ok = FALSE;
  const char* result = nullptr;
  // The "&s" format borrows the string from the reply, so it is copied into a std::string before
  // the reply is released.
  g_variant_get(reply.get(), "(b&s)", &ok, &result);
  if (!ok) return std::unexpected(std::string(result));
  return std::string(result);
}

std::expected<void, std::string> HeadlessShell::wait_for_eval(
    const std::string& script, const std::string& expected, std::chrono::milliseconds limit) const {
  std::string last;
  // The script runs again on each round, so it must tolerate repetition. The comparison is on
  // rendered text: a boolean matches true, while a JavaScript string would carry its quotes. A
  // failed evaluation only counts as not yet.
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
  // The window is recognised by its title alone, so kTargetTitle has to match what the window
  // script sets.
  if (auto shown =
          wait_for_eval("global.get_window_actors().some(a => a.meta_window.get_title() === " +
                            js_string(kTargetTitle) + ")",
                        "true", 30s);
      !shown)
    return std::unexpected("the target window did not appear: " + shown.error() + "\n" +
                           read_file(root() / "target.log"));
  return activate_target();
}

// Each round takes one step and looks again later. For example, round one activates the window; if
// round two finds it focused but without a text input, it drops the focus; round three activates
// it again, which prompts a fresh request. A round that finds the input method focused returns
// true and ends the loop.
std::expected<void, std::string> HeadlessShell::activate_target() const {
  // The window's first request for text input can come before the shell counts the
  // window as focused, and is then lost: focus it afresh until the input method has it.
  const std::string activate =
      "(() => { const Main = imports.ui.main; Main.overview.hide();"
      " if (Main.inputMethod.currentFocus !== null) return true;"
      " const w = global.get_window_actors().map(a => a.meta_window)"
      "   .find(w => w.get_title() === " +
      js_string(kTargetTitle) +
      ");"
      " if (w && global.display.focus_window === w)"
      "   global.display.unset_input_focus(global.get_current_time());"
      " else if (w) Main.activateWindow(w);"
      " return false; })()";
  std::string last;
  // The 250 ms pause gives the shell and the window time to act on one step before the next round
  // judges the result.
  const bool focused = wait_until(
      [&] {
        auto value = eval(activate);
        last = value ? *value : value.error();
        return value && *value == "true";
      },
      20s, 250ms);
  if (focused) return {};
  return std::unexpected("the target window's text input never got the focus: " + last);
}

std::expected<void, std::string> HeadlessShell::focus_target() const {
  return activate_target();
}

// The focus is dropped again on each poll before the check, so a focus that arrives late is undone
// by the next round. The last expression is the value compared with true.
std::expected<void, std::string> HeadlessShell::unfocus_target() const {
  return wait_for_eval(
      "global.display.unset_input_focus(global.get_current_time());"
      " imports.ui.main.inputMethod.currentFocus === null",
      "true", 10s);
}

std::string HeadlessShell::target_text() const {
  return read_file(root() / "target.txt");
}

// Each line holds a time in microseconds, a space and the text as a JSON string: 1500000 "hi"
// becomes a time point 1.5 seconds after the clock's epoch with the text hi.
std::vector<HeadlessShell::TextChange> HeadlessShell::target_changes() const {
  std::vector<TextChange> out;
  std::istringstream lines(read_file(root() / "target.txt.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // The window's clock is the monotonic one, as steady_clock's is on Linux.
    const std::chrono::microseconds at(std::stoll(line.substr(0, space)));
    // With exceptions off, malformed JSON yields a discarded value, which is not a string. A line
    // caught half written is therefore skipped by the next check instead of throwing.
    auto text = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
    if (!text.is_string()) continue;
    out.push_back({std::chrono::steady_clock::time_point(at), text.get<std::string>()});
  }
  return out;
}

// Compares the whole content, so text that merely contains the expected words does not count.
bool HeadlessShell::wait_for_target_text(const std::string& text,
                                         std::chrono::milliseconds limit) const {
  return wait_until([&] { return target_text() == text; }, limit, 10ms);
}

// The first call creates and starts the session and later calls reuse it. For Super, Alt, D the
// events are Super down, Alt down, D down, D up, Alt up, Super up, so the modifiers are held
// around the last key.
std::expected<void, std::string> HeadlessShell::press_chord(const std::vector<uint32_t>& keysyms) {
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
    // The "&o" format only borrows the path from the reply, which is freed at the end of this
    // block, hence the copy.
    const std::string session = path;
    GVariantPtr started(g_dbus_connection_call_sync(
        connection_.get(), "org.gnome.Mutter.RemoteDesktop", session.c_str(),
        "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error));
    if (!started) return std::unexpected("remote desktop session: " + error_text(error));
    // Stored only once Start has succeeded, so after a failure the next call begins again with a
    // new session.
    remote_session_ = session;
  }
  auto send = [&](uint32_t keysym, bool pressed) -> std::expected<void, std::string> {
    // The bool is promoted to int when passed through the variable arguments, which is the type
    // that "b" expects.
    GVariantPtr sent(g_dbus_connection_call_sync(
        connection_.get(), "org.gnome.Mutter.RemoteDesktop", remote_session_.c_str(),
        "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
        g_variant_new("(ub)", keysym, pressed), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error));
    if (!sent) return std::unexpected("key " + std::to_string(keysym) + ": " + error_text(error));
    return {};
  };
  for (uint32_t k : keysyms)
    if (auto done = send(k, true); !done) return done;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
    if (auto done = send(*it, false); !done) return done;
  return {};
}

std::string HeadlessShell::log() const {
  return read_file(root() / "shell.log");
}

}  // namespace vocette::test
