// SPDX-License-Identifier: GPL-3.0-or-later
// Our GNOME Shell extension in a real headless GNOME Shell 43: the staged daemon,
// started by bus activation, dictates from a headless PipeWire microphone with the
// scriptable stand-in worker, and the extension types what it hears into a GTK
// window. The test presses the extension's shortcut through Mutter's remote
// desktop, reads the window's text from the window itself and looks inside the
// shell through its evaluation interface (unsafe mode).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "captured_run.h"
#include "daemon_sandbox.h"
#include "ggml_model_fixture.h"
#include "headless_shell.h"
#include "loopback_http_server.h"
#include "run_tool.h"
#include "sandbox_fixture.h"
#include "speech_fixture.h"
#include "wait_until.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DaemonSandbox;
using test::DaemonSandboxOptions;
using test::HeadlessShell;
using test::WindowKind;
namespace keysym = test::keysym;

const std::string kUuid = VOCETTE_EXTENSION_UUID;
const std::string kExtension = "imports.ui.main.extensionManager.lookup(\"" + kUuid + "\")";
const std::string kController = kExtension + ".stateObj._controller";
const std::vector<uint32_t> kToggle{keysym::kSuperL, keysym::kAltL, keysym::kD};
const std::vector<uint32_t> kStop{keysym::kSuperL, keysym::kAltL, keysym::kX};

// One answer line of the stand-in worker carrying `text`.
std::string answer(const std::string& text) {
  return "[request]\nwrite "
         "{\"metrics\":{\"backend\":\"cpu\",\"engine\":\"resident\",\"threads\":2},"
         "\"status\":\"success\",\"text\":" +
         nlohmann::json(text).dump() + "}\n";
}

// Everything a scenario needs: the daemon's sandbox (bus with the staged activation
// file, settings, headless PipeWire, the worker's script) and a shell on that bus.
struct Desktop {
  std::unique_ptr<DaemonSandbox> box;
  std::unique_ptr<HeadlessShell> shell;
  int utterances = 0;

  // Speech of `text` with 1.2 s of silence after it, played into the microphone; returns
  // when the speech itself ended, counted from the start of the player (which takes a
  // moment to connect, so the figure errs on the late side).
  std::chrono::steady_clock::time_point say(const std::string& text) {
    constexpr double kLead = 0.3;
    const fs::path wav = box->root() / ("utterance-" + std::to_string(++utterances) + ".wav");
    auto made = test::make_padded_speech_wav(wav, text, kLead, 1.2);
    EXPECT_TRUE(made) << made.error();
    const auto started = std::chrono::steady_clock::now();
    auto player = box->pipewire()->start_playing(wav);
    EXPECT_TRUE(player) << player.error();
    if (player) player->wait_for_exit(30000);
    return started +
           std::chrono::microseconds(static_cast<long long>(((made ? *made : 0.0) + kLead) * 1e6));
  }

  std::string eval(const std::string& script) const {
    auto value = shell->eval(script);
    return value ? *value : "error: " + value.error();
  }

  // The whole virtual monitor as a PNG in the build tree, for a person to look at.
  void screenshot(const std::string& name) const {
    fs::create_directories(SCREENSHOT_DIR);
    g_usleep(400'000);  // let menus and banners finish their animations
    auto shot = test::run_tool({"gdbus", "call", "--session", "-d", "org.gnome.Shell.Screenshot",
                                "-o", "/org/gnome/Shell/Screenshot", "-m",
                                "org.gnome.Shell.Screenshot.Screenshot", "false", "false",
                                (fs::path(SCREENSHOT_DIR) / (name + ".png")).string()});
    EXPECT_TRUE(shot) << name << ": " << shot.error();
  }

  // The preferences window on the shell's display, checked by prefs_window.js.
  // Its output on success; on failure everything it said and how it ended.
  // `speech`: a sound it plays into the microphone while its meter runs.
  std::expected<std::string, std::string> preferences(bool screenshots = false,
                                                      const fs::path& speech = {}) const {
    const std::string source = VOCETTE_EXTENSION_SOURCE_DIR;
    GCharPtr<char> gjs(g_find_program_in_path("gjs"));
    if (!gjs) return std::unexpected("no gjs");
    std::vector<std::string> argv{gjs.get(), "-m", source + "/tests/prefs_window.js",
                                  source + "/src/lib/prefsPages.js"};
    if (screenshots) {
      fs::create_directories(SCREENSHOT_DIR);
      argv.push_back(SCREENSHOT_DIR);
    }
    std::vector<std::string> env;
    char** current = g_get_environ();
    for (char** e = current; *e; ++e) {
      if (!std::string(*e).starts_with("GSETTINGS_SCHEMA_DIR=")) env.emplace_back(*e);
    }
    g_strfreev(current);
    for (const char* extra : {"WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1",
                              "GTK_A11Y=none"}) {
      env.emplace_back(extra);
    }
    if (!speech.empty()) env.push_back("VOCETTE_PREFS_SPEECH=" + speech.string());
    env.push_back("GSETTINGS_SCHEMA_DIR=" +
                  (fs::path(VOCETTE_EXTENSION_DIR) / "schemas").string() + ":" +
                  g_getenv("GSETTINGS_SCHEMA_DIR"));
    auto run = test::run_captured(argv, env);
    if (run.exited && run.exit_status == 0) return run.out;
    return std::unexpected("prefs_window.js ended with status " + std::to_string(run.exit_status) +
                           ", signal " + std::to_string(run.term_signal) + run.error + "\n" +
                           run.out + run.err);
  }

  // The service's own state, asked by another program.
  std::string service_state() const {
    auto client = box->connect(false);
    if (!client) return "error: " + client.error();
    auto reply = (*client)->call("GetState");
    if (!reply.ok()) return reply.error_name;
    const char* state = nullptr;
    const char* detail = nullptr;
    g_variant_get(reply.value.get(), "(&s&s)", &state, &detail);
    return state;
  }

  nlohmann::json diagnostics() const {
    auto client = box->connect(false);
    if (!client) return {};
    auto reply = (*client)->call("GetDiagnostics");
    if (!reply.ok()) return {};
    const char* text = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &text);
    return nlohmann::json::parse(text, nullptr, false);
  }

  // The clipboard's text (CLIPBOARD or PRIMARY) as the shell renders it, or null.
  std::string clipboard(bool primary = false) const {
    const std::string type = primary ? "PRIMARY" : "CLIPBOARD";
    return eval(
        "(() => { const St = imports.gi.St; globalThis.vocetteClip = globalThis.vocetteClip || {};"
        " St.Clipboard.get_default().get_text(St.ClipboardType." +
        type + ", (c, t) => { globalThis.vocetteClip." + type +
        " = t; }); return globalThis.vocetteClip." + type + " ?? null; })()");
  }

  void set_clipboard(const std::string& text, bool primary = false) const {
    eval("imports.gi.St.Clipboard.get_default().set_text(imports.gi.St.ClipboardType." +
         std::string(primary ? "PRIMARY" : "CLIPBOARD") + ", " + nlohmann::json(text).dump() +
         "); true");
  }

  // How many finals the service counts as delivered (confirmed with their ticket).
  int delivered() const {
    int n = 0;
    for (const auto& m : diagnostics().value("measurements", nlohmann::json::array()))
      n += m.value("kind", "") == "final" && m.contains("delivery_ms");
    return n;
  }

  // Notification titles the shell's message tray holds.
  std::string notifications() const {
    return eval(
        "imports.ui.main.messageTray.getSources().flatMap(s => s.notifications)"
        ".map(n => n.title + ': ' + n.bannerBodyText)");
  }

  // What the shell logged about the extension: its own messages, and the stack frames
  // of errors raised in its files (the shell logs errors of its own on a bare machine,
  // such as the missing calendar server).
  std::string shell_errors() const {
    std::string out;
    std::istringstream lines(shell->log());
    for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Our copy under test shadowing an installed one is what the shell should do.
      if (lower.contains("already installed in") && lower.contains("will not be loaded")) continue;
      if (lower.contains("vocette")) out += line + "\n";
    }
    return out;
  }
};

class ExtensionTest : public ::testing::Test {
 protected:
  // Null when this machine cannot run the scenario; the test is then skipped.
  // Without a worker script, the models installed in the prefix serve.
  // With `x11`, the shell runs Xwayland for X11 windows.
  std::unique_ptr<Desktop> desktop(const std::string& worker_script,
                                   const fs::path& prefix = STAGED_PREFIX,
                                   const fs::path& ggml_worker = {}, bool x11 = false) {
    DaemonSandboxOptions options;
    options.ggml_worker = ggml_worker;
    options.prefix = prefix;
    options.pipewire = true;
    options.activation = true;
    options.worker_script = worker_script;
    options.user_model = !worker_script.empty();
    if (auto reason = test::speaking_sandbox_unavailable_reason(options)) {
      skip_ = *reason;
      return nullptr;
    }
    if (auto reason = HeadlessShell::unavailable_reason()) {
      skip_ = *reason;
      return nullptr;
    }
    if (auto missing = x11 ? test::missing_tool({"Xwayland", "xterm"}) : std::nullopt) {
      skip_ = *missing;
      return nullptr;
    }
    auto d = std::make_unique<Desktop>();
    auto box = DaemonSandbox::create(options);
    EXPECT_TRUE(box) << box.error();
    if (!box) return nullptr;
    d->box = std::move(*box);
    EXPECT_TRUE(d->box->keep_dictation_cheap());
    // A cue played by the default sink would be heard by the virtual microphone.
    EXPECT_TRUE(d->box->set("audio-cues", "false"));
    // The shell finds vocette-models where the package puts it, beside the daemon.
    const std::string path = g_getenv("PATH") ? g_getenv("PATH") : "/usr/bin:/bin";
    if (!path.starts_with((prefix / "bin").string())) {
      g_setenv("PATH", ((prefix / "bin").string() + ":" + path).c_str(), TRUE);
    }
    auto shell = HeadlessShell::start({VOCETTE_EXTENSION_DIR, kUuid, x11});
    EXPECT_TRUE(shell) << shell.error();
    if (!shell) return nullptr;
    d->shell = std::move(*shell);
    return d;
  }

  std::string skip_;
};

#define DESKTOP_OR_SKIP(d, ...) VOCETTE_MADE_OR_SKIP(d, skip_, desktop(__VA_ARGS__))

// An expected<> as a test assertion that shows the error.
template <typename T>
::testing::AssertionResult ok(const std::expected<T, std::string>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}

double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Typed exactly, joined as a person types, a spoken line break as Return, each final
// confirmed with its ticket; with no text input focused the text goes to the clipboard
// unconfirmed; a partial is shown over the desktop and never typed.
TEST_F(ExtensionTest, FinalsAreTypedJoinedAndConfirmedPartialsOnlyShown) {
  DESKTOP_OR_SKIP(d, "[request]\nanswer\n" + answer("你好，世界。😀") +
                         answer("Grüße aus Köln, ça va?") + answer("new line") +
                         answer("Zweite Zeile.") + answer("Nobody is typing here.") +
                         "[default]\nanswer\ntext Live words\n");
  ASSERT_TRUE(ok(d->shell->open_target()));
  EXPECT_EQ(d->eval(kController + ".state"), "\"offline\"");

  // The user's shortcut; the service is started by activation.
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)))
      << d->shell_errors();
  EXPECT_EQ(d->eval("imports.ui.main.panel.statusArea.vocette._meterItem.visible"), "true");

  std::string expected;
  std::vector<double> speech_to_text;
  for (const auto& [spoken, typed] : std::vector<std::pair<std::string, std::string>>{
           {"hello world", "你好，世界。😀"},
           {"good morning to you", " Grüße aus Köln, ça va?"},
           {"new line", "\n"},
           {"second line", "Zweite Zeile."}}) {
    expected += typed;
    const auto speech_end = d->say(spoken);
    ASSERT_TRUE(d->shell->wait_for_target_text(expected, 30s))
        << "expected " << nlohmann::json(expected) << ", the window holds "
        << nlohmann::json(d->shell->target_text()) << "\n"
        << d->shell_errors();
    for (const auto& change : d->shell->target_changes())
      if (change.text == expected) {
        speech_to_text.push_back(ms_between(speech_end, change.when));
        break;
      }
  }

  // Every typed final was confirmed: its measurement carries delivery_ms.
  ASSERT_TRUE(test::wait_until(
      [&] {
        int delivered = 0;
        for (const auto& m : d->diagnostics().value("measurements", nlohmann::json::array()))
          delivered += m.value("kind", "") == "final" && m.contains("delivery_ms");
        return delivered == 4;
      },
      10s))
      << d->diagnostics().dump(2);

  // Nothing can take text: clipboard and a notification, no confirmation.
  ASSERT_TRUE(ok(d->shell->unfocus_target()));
  d->say("nobody is typing");
  ASSERT_TRUE(d->shell->wait_for_eval(
      "(() => { "
      "imports.gi.St.Clipboard.get_default().get_text(imports.gi.St.ClipboardType.CLIPBOARD,"
      " (c, t) => { globalThis.vocetteClip = t; }); return globalThis.vocetteClip ?? null; })()",
      "\"Nobody is typing here.\"", 30s));
  EXPECT_TRUE(d->notifications().contains("Dictated text copied: No text field had focus. Paste with Ctrl+V."))
      << d->notifications();
  const auto measurements = d->diagnostics().value("measurements", nlohmann::json::array());
  ASSERT_FALSE(measurements.empty());
  EXPECT_EQ(measurements.back().value("kind", ""), "final");
  EXPECT_FALSE(measurements.back().contains("delivery_ms")) << measurements.back().dump();
  EXPECT_EQ(d->shell->target_text(), expected);

  // Live transcription: the partial is shown, then replaced by the typed final.
  ASSERT_TRUE(ok(d->shell->focus_target()));
  ASSERT_TRUE(ok(d->box->set("live-transcription-mode", "'on'")));
  const fs::path long_speech = d->box->root() / "long.wav";
  ASSERT_TRUE(test::make_padded_speech_wav(
      long_speech, "this is a longer sentence that goes on for a few seconds so partials come", 0.3,
      1.2));
  auto playing = d->box->pipewire()->start_playing(long_speech);
  ASSERT_TRUE(playing);
  EXPECT_TRUE(ok(d->shell->wait_for_eval(kController + ".partialText", "\"Live words\"", 20s)));
  expected += " Live words";
  ASSERT_TRUE(d->shell->wait_for_target_text(expected, 30s))
      << nlohmann::json(d->shell->target_text());
  EXPECT_EQ(d->eval(kController + ".partialText"), "\"\"");
  playing->wait_for_exit(30000);

  // Finish through the shortcut: the service goes back to idle.
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  EXPECT_EQ(d->shell_errors(), "");

  // The figures the lead quotes: the whole path, and the extension's own share.
  std::string figures;
  for (double ms : speech_to_text) figures += " " + std::to_string(static_cast<int>(ms));
  std::cout << "[ figures  ] speech end -> text in the widget (ms; the service waits for 0.8 s"
               " of silence to end an utterance):"
            << figures << "\n[ figures  ] extension, Transcript received -> committed (us): "
            << d->eval(kController + ".deliveryTimings") << std::endl;
}

// A human recording, recognised by the reference worker of an installed prefix, arrives
// as the words the service sent, in the focused text field, confirmed with its ticket.
TEST_F(ExtensionTest, TheReferenceWorkerDictatesARecordingIntoTheTextField) {
  // The package check in CI names the installed prefix at run time.
  const char* named = std::getenv("VOCETTE_REFERENCE_PREFIX");
  const fs::path prefix = named && *named ? named : VOCETTE_REFERENCE_PREFIX;
  const fs::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";
  if (prefix.empty() ||
      !fs::exists(prefix / "share/brenvik-whisper-framework/models/ggml-base.bin"))
    GTEST_SKIP()
        << "needs a prefix with the reference worker installed: configure with "
           "-DVOCETTE_REFERENCE_PREFIX=<prefix> (scripts/demo makes build-demo/prefix) or set "
           "VOCETTE_REFERENCE_PREFIX";
  if (!fs::exists(recording)) GTEST_SKIP() << "needs the pocketsphinx-testdata package";
  DESKTOP_OR_SKIP(d, "", prefix);
  ASSERT_TRUE(ok(d->shell->open_target()));
  auto listener = d->box->connect(false);
  ASSERT_TRUE(listener);

  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 120s)));
  const fs::path wav = d->box->root() / "goforward.wav";
  ASSERT_TRUE(ok(test::run_tool({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e",
                                 "signed-integer", "-L", recording.string(), wav.string(), "pad",
                                 "0.3", "1.5"})));
  // The recording's own length (S16LE at 16 kHz) after the 0.3 s of silence before it.
  const auto started = std::chrono::steady_clock::now();
  const auto speech_end = started + std::chrono::microseconds(static_cast<long long>(
                                        (fs::file_size(recording) / 32000.0 + 0.3) * 1e6));
  ASSERT_TRUE(d->box->pipewire()->play(wav));
  ASSERT_TRUE((*listener)->wait_for_signal("Transcript", {}, 60s));
  const auto sent = (*listener)->seen("Transcript").front();
  const std::string text = sent.substr(0, sent.rfind('|'));
  ASSERT_TRUE(d->shell->wait_for_target_text(text, 30s))
      << "sent " << sent << ", the window holds " << d->shell->target_text();

  // Some of "go forward ten meters": the worker is no accurate recogniser (through the
  // daemon path it hears this recording as "go forward and reverse"); what is typed must
  // be exactly what the service sent.
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int heard = 0;
  for (const char* word : {"go", "forward", "ten", "meters"}) heard += lower.contains(word);
  EXPECT_GE(heard, 1) << text;
  double typed_after = -1;
  for (const auto& change : d->shell->target_changes())
    if (change.text == text) {
      typed_after = ms_between(speech_end, change.when);
      break;
    }
  std::cout << "[ figures  ] the reference worker heard \"go forward ten meters\" as "
            << nlohmann::json(text).dump()
            << "; speech end -> text in the widget: " << static_cast<int>(typed_after)
            << " ms; extension, Transcript received -> committed (us): "
            << d->eval(kController + ".deliveryTimings") << std::endl;

  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& m : d->diagnostics().value("measurements", nlohmann::json::array()))
          if (m.value("kind", "") == "final" && m.contains("delivery_ms")) return true;
        return false;
      },
      10s))
      << d->diagnostics().dump(2);
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  EXPECT_EQ(d->shell_errors(), "");
}

// The service killed mid-dictation: the indicator says so; a service that cannot
// start is named as such; and the next shortcut starts it again by activation and
// dictation goes on.
TEST_F(ExtensionTest, AKilledServiceIsShownAndTheNextShortcutStartsItAgain) {
  DESKTOP_OR_SKIP(d, "text Back again.\n");
  ASSERT_TRUE(ok(d->shell->open_target()));
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));

  auto client = d->box->connect(false);
  ASSERT_TRUE(client);
  GError* error = nullptr;
  GVariantPtr pid(g_dbus_connection_call_sync(
      (*client)->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "com.brenvik.Vocette"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error));
  ASSERT_TRUE(pid) << error->message;
  guint32 daemon = 0;
  g_variant_get(pid.get(), "(u)", &daemon);
  ASSERT_EQ(kill(static_cast<pid_t>(daemon), SIGKILL), 0);

  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"offline\"", 20s)));
  EXPECT_TRUE(d->notifications().contains("Dictation stopped: The service ended. Dictate again to restart it.")) << d->notifications();
  EXPECT_EQ(d->eval("imports.ui.main.panel.statusArea.vocette._detail.label.text"),
            "\"Ready: starts when you dictate\"");

  // A service that cannot start (here: activated where it finds no settings schema, so
  // it exits before taking its name) is named as such, in place of a raw bus error.
  // The prefix's own schema directory must stay empty meanwhile.
  auto activation_env = [&](const std::vector<std::pair<std::string, std::string>>& vars) {
    GError* failed = nullptr;
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : vars)
      g_variant_builder_add(&env, "{ss}", name.c_str(), value.c_str());
    GVariantPtr done(g_dbus_connection_call_sync(
        (*client)->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failed));
    std::string why = failed ? failed->message : "";
    if (failed) g_error_free(failed);
    return done ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << why;
  };
  {
    auto locked = test::lock_prefix_schemas(STAGED_PREFIX);
    ASSERT_TRUE(locked) << locked.error();
    const fs::path nothing = d->box->root() / "no-schemas";
    fs::create_directories(nothing);
    ASSERT_TRUE(activation_env({{"GSETTINGS_SCHEMA_DIR", nothing.string()},
                                {"XDG_DATA_DIRS", nothing.string()}}));
    // The shell's own banners would stand in front of ours in the picture.
    ASSERT_EQ(d->eval("imports.ui.main.messageTray.getSources().forEach(s => s.destroy()); true"),
              "true");
    ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
    const std::string missing = "Vocette is not installed or could not start: If it is missing, "
                                "install the vocette package and log in again.";
    EXPECT_TRUE(test::wait_until([&] { return d->notifications().contains(missing); }, 20s))
        << d->notifications();
    d->screenshot("notice-service-missing");
    const char* data_dirs = g_getenv("XDG_DATA_DIRS");
    ASSERT_TRUE(activation_env(
        {{"GSETTINGS_SCHEMA_DIR", g_getenv("GSETTINGS_SCHEMA_DIR")},
         {"XDG_DATA_DIRS", data_dirs ? data_dirs : "/usr/local/share/:/usr/share/"}}));
    EXPECT_EQ(d->eval(kController + ".state"), "\"offline\"");
  }

  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));
  d->say("back again");
  EXPECT_TRUE(d->shell->wait_for_target_text("Back again.", 30s))
      << nlohmann::json(d->shell->target_text());
  ASSERT_TRUE(ok(d->shell->press_chord(kStop)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  EXPECT_EQ(d->shell_errors(), "");
}

// Twenty disable/enable cycles, during and between dictations: nothing of the
// extension is left in the shell, and no dictation outlives its extension.
TEST_F(ExtensionTest, DisableLeavesNothingBehindAndStopsTheDictation) {
  DESKTOP_OR_SKIP(d, "text unused\n");
  const std::string disable =
      "imports.ui.main.extensionManager.disableExtension(\"" + kUuid + "\")";
  const std::string enable = "imports.ui.main.extensionManager.enableExtension(\"" + kUuid + "\")";
  // Actors of ours anywhere on the stage, handlers of ours still connected, key
  // bindings of ours still registered.
  const std::string leftovers =
      "(() => { const walk = a => (a.name?.startsWith('vocette') ? 1 : 0) +"
      "  a.get_children().reduce((n, c) => n + walk(c), 0);"
      " const GObject = imports.gi.GObject;"
      " const handlers = (globalThis.vocetteConnections ?? [])"
      "  .filter(([o, id]) => GObject.signal_handler_is_connected(o, id)).length;"
      " const keys = ['toggle-dictation', 'stop-dictation']"
      "  .filter(k => global.display.remove_keybinding(k)).length;"
      " return [walk(global.stage), handlers, keys, imports.ui.main.panel.statusArea.vocette ? 1 : "
      "0]; })()";
  const std::string remember = "globalThis.vocetteConnections = " + kController +
                               ".connections; globalThis.vocetteConnections.length";

  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool dictating = cycle % 2 == 1;
    if (dictating) {
      ASSERT_TRUE(d->shell->wait_for_eval(kController + ".toggle(); true", "true"));
      ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));
    }
    ASSERT_NE(d->eval(remember), "0");
    ASSERT_EQ(d->eval(disable), "true");
    EXPECT_EQ(d->eval(leftovers), "[0,0,0,0]");
    if (dictating) {
      EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 20s))
          << d->service_state();
    }
    ASSERT_EQ(d->eval(enable), "true");
    ASSERT_TRUE(ok(d->shell->wait_for_eval(kExtension + ".state", "1")));
  }
  EXPECT_EQ(d->shell_errors(), "");
}

// The indicator's menu (model, microphone test) and the preferences window (on the
// headless shell's display) drive the service and change its settings; a refused start
// is shown in the service's words.
TEST_F(ExtensionTest, MenuAndPreferencesSetTheServiceAndARefusalIsShown) {
  DESKTOP_OR_SKIP(d, "text unused\n");
  const std::string indicator = "imports.ui.main.panel.statusArea.vocette";
  ASSERT_TRUE(ok(d->shell->open_target()));
  {
    // Another program under the service's name while no dictation runs: its transcript
    // is not typed (the state it sends next shows that the transcript was handled).
    auto rogue = d->box->bus().connect();
    ASSERT_TRUE(rogue);
    GVariantPtr owned(g_dbus_connection_call_sync(
        rogue.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.brenvik.Vocette", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(owned);
    for (auto [name, args] : {std::pair{"DeliveryTicket", g_variant_new("(u)", 7u)},
                              std::pair{"Transcript", g_variant_new("(sb)", "rogue text", TRUE)},
                              std::pair{"StateChanged", g_variant_new("(ss)", "testing", "x")}})
      g_dbus_connection_emit_signal(rogue.get(), nullptr, "/com/brenvik/Vocette",
                                    "com.brenvik.Vocette", name, args, nullptr);
    g_dbus_connection_flush_sync(rogue.get(), nullptr, nullptr);
    ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"testing\"")));
    // Nothing was committed (the extension counts its commits when it makes them), and
    // the window, given a moment, holds nothing either.
    EXPECT_EQ(d->eval(kController + ".deliveryTimings"), "[]");
    EXPECT_FALSE(test::wait_until([&] { return !d->shell->target_text().empty(); }, 500ms));
    g_dbus_connection_close_sync(rogue.get(), nullptr, nullptr);
    ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"offline\"")));
  }
  // The staged prefix installs no "tiny" model: the menu says so, and the service
  // refuses to start.
  ASSERT_TRUE(d->box->set("model", "tiny"));
  EXPECT_TRUE(ok(d->shell->wait_for_eval(indicator + "._modelMenu.label.text",
                                         "\"Speech model: Whisper tiny (not installed)\"")));
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  const std::string refusal = "The selected speech model is not installed";
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"error\"", 60s)));
  EXPECT_EQ(d->eval(indicator + "._detail.label.text"), nlohmann::json(refusal).dump());
  // Shown once, though it came both as the state and as the reply to Start; with the
  // way out, and kept in the message list.
  const std::string notice = "Whisper tiny is not installed: Install it to dictate with it, or "
                             "choose another model.";
  ASSERT_TRUE(test::wait_until([&] { return d->notifications().contains(notice); }, 10s))
      << d->notifications();
  const auto shown = nlohmann::json::parse(d->notifications(), nullptr, false);
  ASSERT_TRUE(shown.is_array()) << d->notifications();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), notice), 1) << shown.dump();
  const std::string failure = kController + "._notifier._shown.get('failure')";
  EXPECT_EQ(d->eval(failure + ".actions.map(a => a.label)"), "[\"Install Whisper tiny\"]");
  EXPECT_EQ(d->eval(failure + ".isTransient"), "false");
  // Pressing again shows the failure again: a new notice in the old one's place.
  ASSERT_EQ(d->eval(failure + "._seenBefore = true"), "true");
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  EXPECT_TRUE(ok(d->shell->wait_for_eval(failure + "._seenBefore === undefined", "true")));
  const auto again = nlohmann::json::parse(d->notifications(), nullptr, false);
  EXPECT_EQ(std::count(again.begin(), again.end(), notice), 1) << again.dump();

  // The microphone test from the menu: its state with the level meter, and off again.
  ASSERT_TRUE(d->box->set("microphone", test::kTestMicrophone));
  const std::string test_item =
      indicator + "._testItem.activate(imports.gi.Clutter.get_current_event()); true";
  ASSERT_EQ(d->eval(test_item), "true");
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"testing\"", 30s)));
  EXPECT_EQ(d->eval(indicator + "._meterItem.visible"), "true");
  EXPECT_EQ(d->eval(indicator + "._testItem.label.text"), "\"Stop microphone test\"");
  // A microphone, with the device's name as the preferences list it (not its node
  // name) and a verdict on the level (silence here).
  EXPECT_EQ(d->eval(indicator + "._icon.icon_name"), "\"audio-input-microphone-symbolic\"");
  EXPECT_TRUE(ok(d->shell->wait_for_eval(
      indicator + "._detail.label.text",
      "\"Test microphone: too quiet: speak up or move closer\"", 10s)));
  ASSERT_EQ(d->eval(indicator + ".menu.open(false); true"), "true");
  d->screenshot("menu-microphone-test");
  ASSERT_EQ(d->eval(indicator + ".menu.close(false); true"), "true");
  ASSERT_EQ(d->eval(test_item), "true");
  EXPECT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"idle\"", 30s)));
  ASSERT_TRUE(d->box->set("microphone", "''"));

  // A forgotten dictation (the microphone hears nothing) ends itself with a notice;
  // two minutes, shortened here.
  ASSERT_TRUE(d->box->set("model", "base"));
  ASSERT_EQ(d->eval(kController + ".quietLimitMs = 1500"), "1500");
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));
  EXPECT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"idle\"", 30s)));
  EXPECT_TRUE(ok(d->shell->wait_for_eval(kController + "._notifier._shown.get('quiet')?.title",
                                         "\"Dictation ended\"")));

  // The service's performance cache as a tuning left it: the page shows its choice.
  const fs::path cache = d->box->root() / "cache/brenvik-whisper/performance.json";
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << R"({"fingerprint":"0000","measurements":[{"audio_ms":2000.0,)"
                       << R"("backend":"cpu","inference_ms":100.0,"kind":"benchmark","phase":"warm",)"
                       << R"("status":"success","threads":4}],"policy":6,)"
                       << R"("selected":{"backend":"cpu","threads":4}})";
  // Banners would cover the window's header in the pictures.
  ASSERT_EQ(d->eval("imports.ui.main.messageTray.getSources().forEach(s => s.destroy()); true"),
            "true");
  const fs::path speech = d->box->root() / "meter.wav";
  auto made = test::make_padded_speech_wav(speech, "testing my microphone", 0.1, 0.5);
  ASSERT_TRUE(made) << made.error();
  auto ran = d->preferences(true, speech);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->contains("preferences ok")) << *ran;
  // The window's language choice reaches the shell's menu too.
  EXPECT_TRUE(
      ok(d->shell->wait_for_eval(indicator + "._languageMenu.label.text", "\"Language: German\"")));
  EXPECT_EQ(d->shell_errors(), "");
}

#ifdef REFERENCE_WORKER_PATH
// A new user's way to a good model, with one shell for all of it: the built-in engine
// named as such and Whisper offered; German refused with that reason and the offer;
// a download from the menu with its progress, cancelled (no model) and resumed; then
// the menu says Whisper base and the next dictation runs it.
TEST_F(ExtensionTest, AFreshInstallGetsWhisperFromTheMenu) {
  test::ScratchDir served("vocette-served-models");
  ASSERT_TRUE(served.made());
  test::GgmlModelRecipe recipe;
  recipe.transcript = "Dictated by Whisper.";
  const fs::path model = served.path() / "ggml-base.bin";
  auto made = test::make_ggml_model(recipe, model);
  ASSERT_TRUE(made) << made.error();
  test::LoopbackHttpServer server;
  ASSERT_NE(server.port(), 0);
  server.serve("ggml-base.bin", model);
  server.limit_rate(2'000'000);  // the 8 MB model takes seconds: its progress can be seen
  g_setenv("VOCETTE_MODELS_URL", server.url("").c_str(), TRUE);
  // The stand-in plays the built-in English engine: its file carries that engine's
  // header, and it refuses German at start as that engine does.
  DESKTOP_OR_SKIP(d,
                  "vocette-reference-worker recognition 1\n"
                  "[start]\n"
                  "when language=de write {\"status\":\"error\",\"error\":\"pocketsphinx "
                  "recognises English only, not \\\"de\\\".\"}\n"
                  "when language=de exit 1\n"
                  "when language=en ready\n"
                  "[default]\nanswer\ntext Typed by the built-in engine.\n",
                  STAGED_PREFIX, REFERENCE_WORKER_PATH);
  g_unsetenv("VOCETTE_MODELS_URL");
  const std::string indicator = "imports.ui.main.panel.statusArea.vocette";
  const std::string activate = ".activate(imports.gi.Clutter.get_current_event()); true";
  const auto show_menu = [&](const std::string& name, bool models) {
    ASSERT_EQ(d->eval(indicator + ".menu.open(false); " + indicator +
                      "._modelMenu.setSubmenuShown(" + (models ? "true" : "false") + "); true"),
              "true");
    d->screenshot(name);
    ASSERT_EQ(d->eval(indicator + ".menu.close(false); true"), "true");
  };
  ASSERT_TRUE(ok(d->shell->open_target()));
  // The shell's own start-up notices would hold the banner our notices need.
  ASSERT_EQ(d->eval("imports.ui.main.messageTray.getSources().forEach(s => s.destroy()); true"),
            "true");
  // A notice as its banner shows it, whole.
  const auto shoot_notice = [&](const std::string& name, const std::string& title) {
    EXPECT_TRUE(ok(d->shell->wait_for_eval("imports.ui.main.messageTray._notification?.title",
                                           nlohmann::json(title).dump(), 20s)));
    d->screenshot(name);
  };

  // A fresh install: the engine that really runs, and the better model one click away.
  ASSERT_TRUE(ok(d->shell->wait_for_eval(
      indicator + "._modelMenu.label.text",
      "\"Speech model: Built-in English engine (basic accuracy)\"")));
  EXPECT_EQ(d->eval(indicator + "._offerItem.visible"), "true");
  EXPECT_EQ(d->eval(indicator + "._offerItem.label.text"),
            "\"Get better accuracy: install Whisper base (148 MB)\"");
  EXPECT_EQ(d->eval(indicator + "._shortcutLabel.text"), "\"Super+Alt+D\"");
  EXPECT_EQ(d->eval(indicator + "._icon.icon_name"), "\"audio-input-microphone-symbolic\"");
  show_menu("menu-fresh-install", true);

  // German with the built-in engine: the worker's reason reaches the menu, and the
  // notice says what to do.
  ASSERT_TRUE(d->box->set("language", "de"));
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"error\"", 60s)));
  EXPECT_EQ(d->eval(indicator + "._detail.label.text"),
            nlohmann::json("pocketsphinx recognises English only, not \"de\".").dump());
  const std::string failure = kController + "._notifier._shown.get('failure')";
  EXPECT_TRUE(ok(d->shell->wait_for_eval(failure + ".title",
                                         "\"The built-in engine cannot dictate German\"")));
  EXPECT_EQ(d->eval(failure + ".actions.map(a => a.label)"), "[\"Install Whisper base\"]");
  shoot_notice("notice-language", "The built-in engine cannot dictate German");
  ASSERT_TRUE(d->box->set("language", "en"));

  // The offer: a download with its progress in the menu, cancelled.
  const fs::path installed = d->box->root() / "home/.local/share/brenvik-whisper/models/ggml-base.bin";
  const std::string before = [&] {
    std::ifstream in(installed, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(d->eval(indicator + "._offerItem" + activate), "true");
  ASSERT_TRUE(ok(d->shell->wait_for_eval(
      "/Downloading Whisper base: \\d+%/.test(" + indicator + "._downloadItem.label.text)", "true")));
  show_menu("menu-download-progress", false);
  ASSERT_EQ(d->eval(indicator + "._cancelItem" + activate), "true");
  EXPECT_TRUE(ok(d->shell->wait_for_eval(kController + "._notifier._shown.get('download').title",
                                         "\"Download of Whisper base cancelled\"")));
  shoot_notice("notice-download-cancelled", "Download of Whisper base cancelled");
  EXPECT_EQ(d->eval(indicator + "._downloadItem.visible"), "false");
  {
    std::ifstream in(installed, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == before)
        << "a cancelled download leaves no model";
  }
  EXPECT_TRUE(fs::exists(installed.parent_path() / ".ggml-base.bin.part"));

  // Again: it resumes, completes, and is used.
  ASSERT_EQ(d->eval(indicator + "._offerItem" + activate), "true");
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + "._notifier._shown.get('download').title",
                                         "\"Whisper base is ready\"", 60s)));
  EXPECT_GT(server.requests().back().range_start.value_or(0), 0u) << "resumed, not restarted";
  shoot_notice("notice-model-ready", "Whisper base is ready");
  ASSERT_TRUE(ok(d->shell->wait_for_eval(indicator + "._modelMenu.label.text",
                                         "\"Speech model: Whisper base\"")));
  EXPECT_EQ(d->eval(indicator + "._offerItem.visible"), "false");
  show_menu("menu-whisper-installed", true);

  // The next dictation runs Whisper.
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)))
      << d->shell_errors();
  EXPECT_EQ(d->eval(indicator + "._icon.has_style_class_name('vocette-recording')"), "true");
  d->screenshot("panel-listening");
  d->say("good morning");
  EXPECT_TRUE(d->shell->wait_for_target_text("Dictated by Whisper.", 60s))
      << nlohmann::json(d->shell->target_text());
  ASSERT_TRUE(ok(d->shell->press_chord(kStop)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  const auto report = d->diagnostics();
  bool whisper = false;
  for (const auto& m : report.value("measurements", nlohmann::json::array())) {
    whisper = whisper || (m.value("kind", "") == "final" && m.contains("encode_ms"));
  }
  EXPECT_TRUE(whisper) << report.dump();
  EXPECT_EQ(d->shell_errors(), "");
}
#endif

// X11 windows (XWayland) get no text input: the text is pasted with Shift+Insert from
// both selections. A GTK window gets accented Latin, CJK, emoji and € exactly, though
// the shortcut's Alt is still held when the phrase arrives, and a line break pasted
// with it; a terminal gets the same; so does the window under a Russian layout (which
// has no "v" for a Ctrl+V); each phrase is confirmed; one whose keys stay held is left
// on the clipboard unconfirmed; the user's clipboard and primary selection come back.
TEST_F(ExtensionTest, X11WindowsGetTheTextPastedAndTheUsersClipboardBack) {
  DESKTOP_OR_SKIP(d,
                  "[request]\nanswer\n" + answer("Grüße aus Köln, 你好 😀 €") +
                      answer("Second sentence.") + answer("new line") +
                      answer("echo Grüße 你好 😀 €") + answer("Back in the editor.") +
                      answer("Held too long.") + "[default]\nanswer\ntext unused\n",
                  STAGED_PREFIX, {}, true);
  const std::string editor = "x11-editor", terminal = "x11-terminal";
  ASSERT_TRUE(ok(d->shell->open_window(editor, WindowKind::kX11Text)));
  EXPECT_EQ(d->eval("global.display.focus_window.get_client_type() === "
                    "imports.gi.Meta.WindowClientType.X11 && "
                    "imports.ui.main.inputMethod.currentFocus === null"),
            "true");
  const std::string users = "the user's own clipboard", users_primary = "the user's selection";
  d->set_clipboard(users);
  d->set_clipboard(users_primary, true);

  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));

  // Alt held down as the phrase arrives: the paste waits for it to come up.
  ASSERT_TRUE(ok(d->shell->press_key(keysym::kAltL, true)));
  d->say("hello world");
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + "._delivery.waitingForKeys", "true", 30s)));
  EXPECT_EQ(d->shell->window_text(editor), "");
  ASSERT_TRUE(ok(d->shell->press_key(keysym::kAltL, false)));
  std::string expected = "Grüße aus Köln, 你好 😀 €";
  ASSERT_TRUE(d->shell->wait_for_window_text(editor, expected, 30s))
      << nlohmann::json(d->shell->window_text(editor)) << d->shell_errors();

  expected += " Second sentence.";
  d->say("second sentence");
  ASSERT_TRUE(d->shell->wait_for_window_text(editor, expected, 30s))
      << nlohmann::json(d->shell->window_text(editor));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return d->clipboard() == nlohmann::json(users).dump() &&
               d->clipboard(true) == nlohmann::json(users_primary).dump();
      },
      10s))
      << d->clipboard() << " " << d->clipboard(true);
  // A spoken line break is pasted as one, behind the text before it.
  expected += "\n";
  d->say("new line");
  ASSERT_TRUE(d->shell->wait_for_window_text(editor, expected, 30s))
      << nlohmann::json(d->shell->window_text(editor));

  // A terminal pastes the primary selection.
  ASSERT_TRUE(ok(d->shell->open_window(terminal, WindowKind::kX11Terminal)));
  d->say("list the files");
  ASSERT_TRUE(d->shell->wait_for_window_text(terminal, "echo Grüße 你好 😀 €", 30s))
      << nlohmann::json(d->shell->window_text(terminal));
  EXPECT_TRUE(test::wait_until(
      [&] {
        return d->clipboard() == nlohmann::json(users).dump() &&
               d->clipboard(true) == nlohmann::json(users_primary).dump();
      },
      10s))
      << d->clipboard() << " " << d->clipboard(true);

  // Back to the editor, now under a Russian layout: the phrase arrives, joined to what
  // was typed there, not in the terminal.
  ASSERT_TRUE(ok(test::run_tool({"gsettings", "set", "org.gnome.desktop.input-sources", "sources",
                                 "[('xkb', 'ru')]"})));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(
      "imports.ui.status.keyboard.getInputSourceManager().currentSource?.id ?? null", "\"ru\"",
      10s)));
  ASSERT_TRUE(ok(d->shell->focus_window(editor)));
  expected += "Back in the editor.";
  d->say("back in the editor");
  ASSERT_TRUE(d->shell->wait_for_window_text(editor, expected, 30s))
      << nlohmann::json(d->shell->window_text(editor));
  EXPECT_EQ(d->shell->window_text(terminal), "echo Grüße 你好 😀 €");
  // The harness's remote-desktop keys are keysyms, which the Russian layout lacks.
  ASSERT_TRUE(ok(test::run_tool({"gsettings", "set", "org.gnome.desktop.input-sources", "sources",
                                 "[('xkb', 'us')]"})));

  EXPECT_TRUE(test::wait_until([&] { return d->delivered() == 5; }, 10s)) << d->delivered();

  // Keys held past the wait: the text stays on the clipboard, unconfirmed, and the
  // notice says why.
  ASSERT_EQ(d->eval(kController + "._delivery.timing.modifierWaitMs = 300; true"), "true");
  ASSERT_TRUE(ok(d->shell->press_key(keysym::kAltL, true)));
  d->say("held too long");
  EXPECT_TRUE(test::wait_until(
      [&] { return d->notifications().contains("Keys were held down"); }, 30s))
      << d->notifications();
  ASSERT_TRUE(ok(d->shell->press_key(keysym::kAltL, false)));
  EXPECT_TRUE(test::wait_until([&] { return d->clipboard() == "\"Held too long.\""; }, 10s))
      << d->clipboard();
  EXPECT_EQ(d->shell->window_text(editor), expected);
  EXPECT_EQ(d->delivered(), 5);
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  EXPECT_EQ(d->shell_errors(), "");
}

// The target is the window and its field: phrases alternating between two windows,
// and between two fields of one window, each join to their own field's text; a window with no text field gets the text on
// the clipboard with a notice that says so, unconfirmed; a later dictation joins to
// what the field holds before the cursor, also text the extension did not type.
TEST_F(ExtensionTest, EachPhraseJoinsItsOwnFieldAndAWindowWithoutOneIsToldSo) {
  DESKTOP_OR_SKIP(d, "[request]\nanswer\n" + answer("First in A.") + answer("你好") +
                         answer("Second in A.") + answer("世界") + answer("One.") +
                         answer("Two.") + answer("Three.") + answer("Lost here.") +
                         answer("Again in A.") + answer("Last in A.") + "[default]\nanswer\ntext unused\n");
  const std::string b = "wayland-b", blank = "no-text";
  ASSERT_TRUE(ok(d->shell->open_target()));
  ASSERT_TRUE(ok(d->shell->open_window(b, WindowKind::kWaylandText)));
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));

  struct Step {
    bool into_a;
    std::string spoken, a, b;
  };
  for (const auto& step : std::vector<Step>{{true, "first in a", "First in A.", ""},
                                            {false, "ni hao", "First in A.", "你好"},
                                            {true, "second in a", "First in A. Second in A.", "你好"},
                                            {false, "shi jie", "First in A. Second in A.", "你好世界"}}) {
    SCOPED_TRACE(step.spoken);
    ASSERT_TRUE(ok(step.into_a ? d->shell->focus_target() : d->shell->focus_window(b)));
    d->say(step.spoken);
    ASSERT_TRUE(d->shell->wait_for_target_text(step.a, 30s))
        << nlohmann::json(d->shell->target_text());
    ASSERT_TRUE(d->shell->wait_for_window_text(b, step.b, 30s))
        << nlohmann::json(d->shell->window_text(b));
  }
  EXPECT_TRUE(test::wait_until([&] { return d->delivered() == 4; }, 10s)) << d->delivered();

  // Two fields of one window, Tab between them: the shell's text input stays the same
  // object, yet each phrase joins its own field.
  const std::string form = "two-fields";
  ASSERT_TRUE(ok(d->shell->open_window(form, WindowKind::kWaylandTwoFields)));
  d->say("one");
  ASSERT_TRUE(d->shell->wait_for_window_text(form, R"(["One.",""])", 30s))
      << d->shell->window_text(form);
  ASSERT_TRUE(ok(d->shell->press_chord({keysym::kTab})));
  ASSERT_TRUE(ok(d->shell->wait_for_eval("imports.ui.main.inputMethod.currentFocus !== null &&"
                                         " imports.ui.main.inputMethod.getSurroundingText()[0]"
                                         " === ''",
                                         "true", 10s)));
  d->say("two");
  ASSERT_TRUE(d->shell->wait_for_window_text(form, R"(["One.","Two."])", 30s))
      << d->shell->window_text(form);
  ASSERT_TRUE(ok(d->shell->press_chord({keysym::kShiftL, keysym::kTab})));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(
      "imports.ui.main.inputMethod.getSurroundingText()[0] === 'One.'", "true", 10s)));
  d->say("three");
  ASSERT_TRUE(d->shell->wait_for_window_text(form, R"(["One. Three.","Two."])", 30s))
      << d->shell->window_text(form);

  ASSERT_TRUE(ok(d->shell->open_window(blank, WindowKind::kWaylandNoText)));
  d->say("lost here");
  EXPECT_TRUE(test::wait_until(
      [&] { return d->notifications().contains("This window does not accept typed text"); }, 30s))
      << d->notifications();
  EXPECT_TRUE(test::wait_until([&] { return d->clipboard() == "\"Lost here.\""; }, 10s))
      << d->clipboard();
  EXPECT_EQ(d->delivered(), 7);

  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  // A new dictation into A joins to what A holds; then the user starts a new line by
  // hand, and the next phrase follows the empty line before the cursor, not what the
  // extension typed last.
  ASSERT_TRUE(ok(d->shell->focus_target()));
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  ASSERT_TRUE(ok(d->shell->wait_for_eval(kController + ".state", "\"listening\"", 60s)));
  d->say("again in a");
  ASSERT_TRUE(d->shell->wait_for_target_text("First in A. Second in A. Again in A.", 30s))
      << nlohmann::json(d->shell->target_text());
  ASSERT_EQ(d->eval("imports.ui.main.inputMethod.commit('\\n'); true"), "true");
  ASSERT_TRUE(d->shell->wait_for_target_text("First in A. Second in A. Again in A.\n", 10s));
  d->say("last in a");
  EXPECT_TRUE(
      d->shell->wait_for_target_text("First in A. Second in A. Again in A.\nLast in A.", 30s))
      << nlohmann::json(d->shell->target_text());
  ASSERT_TRUE(ok(d->shell->press_chord(kToggle)));
  EXPECT_TRUE(test::wait_until([&] { return d->service_state() == "idle"; }, 30s));
  EXPECT_EQ(d->shell_errors(), "");
}

// Not a check: the paste timing the delivery's constants come from, measured into an
// X11 GTK window and an X11 terminal (VOCETTE_MEASURE_PASTE=TRIALS to run it). Each
// trial puts a marker on the user's clipboard, pastes a word with the extension's own
// code and counts the word as arrived, the marker as pasted (restored too early) or
// nothing as lost.
TEST_F(ExtensionTest, PasteTimingMeasured) {
  const char* trials_env = std::getenv("VOCETTE_MEASURE_PASTE");
  if (!trials_env || !*trials_env) GTEST_SKIP() << "set VOCETTE_MEASURE_PASTE=TRIALS to measure";
  const int trials = std::max(1, std::atoi(trials_env));
  DESKTOP_OR_SKIP(d, "text unused\n", STAGED_PREFIX, {}, true);
  const std::string delivery = kController + "._delivery";
  for (const auto& [title, kind] : std::vector<std::pair<std::string, WindowKind>>{
           {"gtk", WindowKind::kX11Text}, {"xterm", WindowKind::kX11Terminal}}) {
    ASSERT_TRUE(ok(d->shell->open_window(title, kind)));
    for (const auto& [chord_ms, restore_ms] : std::vector<std::pair<int, int>>{
             {0, 1000}, {20, 1000}, {20, 0}, {20, 10}, {20, 50}, {20, 100}, {20, 200}}) {
      int arrived = 0, marker = 0, lost = 0;
      std::vector<double> latencies;
      for (int i = 0; i < trials; ++i) {
        const std::string word = "w" + std::to_string(i) + "x" + std::to_string(restore_ms) + " ";
        d->set_clipboard("marker ");
        d->set_clipboard("marker ", true);
        const std::string before = d->shell->window_text(title);
        const auto start = std::chrono::steady_clock::now();
        d->eval(delivery + ".timing.clipboardToChordMs = " + std::to_string(chord_ms) + "; " +
                delivery + ".timing.restoreAfterMs = " + std::to_string(restore_ms) + "; " +
                delivery + "._paste(" + nlohmann::json(word).dump() + ", " + delivery +
                "._currentTarget()); true");
        std::string now;
        const bool changed = test::wait_until(
            [&] {
              now = d->shell->window_text(title);
              return now.size() > before.size();
            },
            std::chrono::milliseconds(restore_ms + 1500), 2ms);
        if (changed) latencies.push_back(ms_between(start, std::chrono::steady_clock::now()));
        // Let anything late land, and the restore happen, before the next trial.
        std::this_thread::sleep_for(std::chrono::milliseconds(restore_ms + 100));
        now = d->shell->window_text(title);
        const std::string added = now.substr(std::min(before.size(), now.size()));
        if (added == word) ++arrived;
        else if (added.contains("marker")) ++marker;
        else ++lost;
      }
      std::sort(latencies.begin(), latencies.end());
      std::cout << "[ figures  ] " << title << " chord after " << chord_ms << " ms, restore after "
                << restore_ms << " ms: " << arrived << "/" << trials << " arrived, " << marker
                << " pasted the old clipboard, " << lost << " lost; call -> text median "
                << (latencies.empty() ? -1 : latencies[latencies.size() / 2]) << " ms, max "
                << (latencies.empty() ? -1 : latencies.back()) << " ms" << std::endl;
    }
  }
}

}  // namespace
}  // namespace vocette
