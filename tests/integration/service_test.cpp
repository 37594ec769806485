// SPDX-License-Identifier: GPL-3.0-or-later
// The dictation service in this process on a private bus: a test connection owns
// org.gnome.Shell and drives it, another one is an outsider. The recognition runtime is
// real (test-worker processes, espeak-ng recordings); the clock is stepped and the
// capture scripted, so timers of minutes and any sequence of capture events are
// reached without waiting.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "private_bus.h"
#include "process_probe.h"
#include "recognition_home.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "service/bus_interface.h"
#include "service/cue.h"
#include "service/dictation_service.h"
#include "service/settings.h"
#include "stepped_clock.h"
#include "tuning/fixtures.h"
#include "wait_until.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BusClient;
using Strings = std::vector<std::string>;

// State name and message joined by a slash, compared whole with what the shell connection
// recorded, so a reworded message fails the tests as surely as a wrong state does.
const std::string kIdle = "idle/Ready";
const std::string kPreparing = "preparing/Loading speech model\u2026";
const std::string kListening = "listening/Listening\u2026";
const std::string kRecognizing = "recognizing/Recognizing\u2026";
const std::string kNoSpeech = "no-speech/No speech detected";
const std::string kTesting = "testing/Speak to test your microphone";

// What a test sees of one capture, kept after the service has let the capture go.
struct CaptureRecord {
  EventSink sink;  // hands events to the service as the streaming thread would
  CaptureConfig config;
  bool with_detector = false;
  std::optional<std::string> fail_on_poll;
  std::optional<CaptureEvent::Segment> buffered;  // what a flushing stop hands over
  int polls = 0;
  int stops = 0;
  bool flushed = false;
  bool input_ended = false;
  std::uint64_t dropped_bytes = 0;
};

// A capture that does what the test says; it owns the detector it was given.
struct ScriptedCapture final : CaptureHandle {
  std::shared_ptr<CaptureRecord> record;
  std::optional<SpeechDetector> detector;

  void poll() override {
    ++record->polls;
    if (record->fail_on_poll)
      record->sink(CaptureEvent::Failed{*std::exchange(record->fail_on_poll, std::nullopt)});
  }
  void stop(bool flush) override {
    if (record->stops++) return;
    record->flushed = flush;
    if (flush && record->buffered)
      record->sink(std::move(*std::exchange(record->buffered, std::nullopt)));
    detector.reset();
  }
  std::expected<void, std::string> attach_detector(SpeechDetector given) override {
    record->with_detector = true;
    detector = std::move(given);
    return {};
  }
  void end_input() override { record->input_ended = true; }
  std::uint64_t dropped_bytes() const override { return record->dropped_bytes; }
};

// Shared by the fixture and the factory, because the factory itself is moved into the service and
// the test can no longer reach it.
struct CaptureScript {
  std::optional<std::string> refuse;  // the next open fails with this message
  std::vector<std::shared_ptr<CaptureRecord>> opened;
  std::vector<bool> with_detector;  // of every opening, refused ones too
};

class ScriptedFactory final : public CaptureFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<CaptureHandle>, std::string> open(
      const CaptureConfig& config, std::optional<SpeechDetector> detector,
      EventSink sink) override {
    // Recorded before the refusal check, so this list can be longer than opened.
    script_->with_detector.push_back(detector.has_value());
    if (script_->refuse) return std::unexpected(*std::exchange(script_->refuse, std::nullopt));
    auto capture = std::make_unique<ScriptedCapture>();
    // The handle goes to the service while the record is also kept in the script. A test can
    // therefore still read the stop counts, and push late events through the sink, after the
    // handle is destroyed.
    capture->record = std::make_shared<CaptureRecord>();
    capture->record->sink = std::move(sink);
    // A copy of the settings as they were at the opening; later changes to the keys do not show up
    // in it.
    capture->record->config = config;
    capture->record->with_detector = detector.has_value();
    capture->detector = std::move(detector);
    script_->opened.push_back(capture->record);
    return capture;
  }

 private:
  std::shared_ptr<CaptureScript> script_;
};

// The counter is shared because the player moves into the service. plays must be set before the
// first play, which dereferences it.
struct CountingCue final : CuePlayer {
  std::shared_ptr<int> plays;
  void play() override { ++*plays; }
};

class ServiceTest : public ::testing::Test {
 protected:
  // The schema source and the cache directory are read once per process.
  static void SetUpTestSuite() {
    home_ = new test::RecognitionHome("vocette-service");
    const auto schemas = home_->dir.path() / "schemas";
    std::filesystem::create_directories(schemas);
    auto compiled = test::run_tool(
        {"glib-compile-schemas", "--strict", "--targetdir=" + schemas.string(), SCHEMA_SOURCE_DIR});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    // Both variables have to be in place before the first GSettings use in this process. The
    // memory backend keeps the values out of the desktop user's own configuration.
    g_setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  }
  static void TearDownTestSuite() { delete home_; }

  void SetUp() override {
    ASSERT_NE(home_, nullptr);
    ASSERT_TRUE(bus_.up()) << bus_.error();
    auto settings = open_settings();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    settings_ = std::move(*settings);
    for (const char* key :
         {"model", "language", "recognition-backend", "recognition-threads",
          "live-transcription-mode", "live-transcription", "audio-cues", "automatic-punctuation",
          "voice-commands", "microphone", "full-tuning-pending", "tuning-generation",
          "speculative-recognition"})
      g_settings_reset(settings_.get(), key);
    g_settings_set_string(settings_.get(), "recognition-backend", "cpu");
    g_settings_set_uint(settings_.get(), "recognition-threads", 2);
    g_settings_set_string(settings_.get(), "language", "en");
    g_settings_set_boolean(settings_.get(), "audio-cues", TRUE);
    model("");
  }

  // Also between the rounds of a table, so each round starts afresh.
  void TearDown() override {
    // The "changed" handler uses service_ without a null check, so it is disconnected before the
    // service goes. The bus object, service, runtime and event receiver follow, and the daemon's
    // connection closes last, which also gives up the bus name for the next round. Tests that call
    // this by hand get it again from the framework, so it must cope with members that are already
    // empty.
    if (settings_) g_signal_handlers_disconnect_by_data(settings_.get(), this);
    object_.reset();
    service_.reset();
    if (runtime_) runtime_->shutdown();
    runtime_.reset();
    events_.reset();
    shell_.reset();
    outsider_.reset();
    if (daemon_connection_)
      g_dbus_connection_close_sync(daemon_connection_.get(), nullptr, nullptr);
    daemon_connection_.reset();
    *cues_ = 0;
    // Replaced rather than cleared, so the next round starts with no openings and no refusal left
    // over.
    script_ = std::make_shared<CaptureScript>();
  }

  // The recognition worker's script, installed as the user's "base" model.
  void model(const std::string& script, const std::string& file = "ggml-base.bin") {
    // The default file is what the model key "base" resolves to. "small" and "parakeet" have no
    // file in the sandbox, and the refusal tests count on that.
    sandbox_.control(script + "__END__\n" + std::string(1'000'000, '#'), "user-models/" + file);
  }

  void start_service(bool shell_known = true) {
    RuntimeConfig config;
    config.worker_path = TEST_WORKER_PATH;
    config.speech_detection_model = vad_sandbox_.control(vad_script_, "vad.bin");
    config.benchmark_dir = home_->fixtures;
    RuntimeOptions options;
    options.clock = [this] { return clock_.now(); };
    options.pop_wait = 20ms;
    options.cache_path = home_->cache() / "performance.json";
    options.model_directories = directories();
    options.processors = [] { return 4u; };
    options.opencc_libraries = opencc_libraries_;
    auto created = RecognitionRuntime::create(config, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    runtime_ = created->runtime;
    runtime_->set_live_mode(live_transcription_mode(settings_.get()));

    auto shell = BusClient::connect(bus_.address(), true);
    ASSERT_TRUE(shell.has_value()) << shell.error();
    shell_ = std::move(*shell);
    auto outsider = BusClient::connect(bus_.address(), false);
    ASSERT_TRUE(outsider.has_value()) << outsider.error();
    outsider_ = std::move(*outsider);
    daemon_connection_ = bus_.connect();
    ASSERT_TRUE(daemon_connection_);

    ServiceDependencies deps;
    deps.settings = settings_.get();
    deps.connection = daemon_connection_.get();
    deps.runtime = runtime_;
    deps.capture_factory = std::make_unique<ScriptedFactory>(script_);
    auto cue = std::make_unique<CountingCue>();
    cue->plays = cues_;
    deps.cue = std::move(cue);
    deps.clock = [this] { return clock_.now(); };
    deps.quit = [this] { ++quits_; };
    if (shell_known) deps.shell_owner = shell_->unique_name();
    deps.model_directories = directories();
    service_ = std::make_shared<DictationService>(std::move(deps));

    std::weak_ptr<DictationService> weak = service_;
    auto object = BusObject::register_object(daemon_connection_.get(), [weak](MethodCall& call) {
      if (auto s = weak.lock()) s->handle_method_call(call);
    });
    ASSERT_TRUE(object.has_value()) << object.error();
    object_ = std::move(*object);
    GVariantPtr owned(g_dbus_connection_call_sync(
        daemon_connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kBusName, 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(owned);
    g_signal_connect(settings_.get(), "changed",
                     G_CALLBACK(+[](GSettings*, const char* key, gpointer self) {
                       static_cast<ServiceTest*>(self)->service_->settings_changed(key);
                     }),
                     this);
    events_.emplace(std::move(created->events));
    events_->attach([weak](RuntimeEvent event) {
      if (auto s = weak.lock()) s->handle_event(std::move(event));
    });
  }

  // Given to both the runtime and the service, so the check for an installed model and the loading
  // of it look in the same places.
  ModelDirectories directories() const {
    return {sandbox_.dir() / "user-models", sandbox_.dir() / "system-models"};
  }

  // Calls from the shell; the reply must be empty.
  void shell_call(const std::string& method, GVariant* args = nullptr) {
    auto reply = shell_->call(method, args);
    EXPECT_TRUE(reply.ok()) << method << ": " << reply.error_name << " " << reply.error_message;
  }
  Strings states() const { return shell_->seen("StateChanged"); }
  Strings transcripts() const { return shell_->seen("Transcript"); }
  bool wait_state(const std::string& s, std::chrono::milliseconds limit = 30s) {
    return shell_->wait_for_state(s, limit);
  }
  // Lets what is already on its way arrive.
  void settle() { shell_->pump_for(150ms); }
  // Hands an event to the service and waits until what it emitted has reached the shell
  // (a reply comes after the signals sent before it).
  void inject(RuntimeEvent event) {
    service_->handle_event(std::move(event));
    sync();
  }
  void sync() { ASSERT_TRUE(shell_->call("GetState").ok()); }
  // Sets a key and lets its change notification run.
  void set(const char* key, GVariant* value) {
    g_settings_set_value(settings_.get(), key, value);
    settle();
  }

  // Start, then wait until the capture is open.
  void listening() {
    shell_call("Start");
    ASSERT_TRUE(wait_state(kListening)) << testing::PrintToString(states());
  }
  // The latest capture that opened. It needs at least one successful opening, and after a refused
  // one it is still the capture before it.
  CaptureRecord& capture() { return *script_->opened.back(); }
  Generation generation() { return runtime_->generation(); }
  // Plays the part of the detector finding the end of a phrase. The text that comes back is set by
  // the worker's script; without a "text" line the tests see "hello world".
  void segment() {
    capture().sink(CaptureEvent::Segment{home_->speech, EndpointReason::Silence, 800.0});
  }
  // One jump and one tick, however long the time: tick_after(3600s) is a single tick that finds an
  // hour gone.
  void tick_after(MonotonicClock::duration d) {
    clock_.advance(d);
    service_->tick();
    settle();
  }
  // The delivery times recorded so far, in the log's order.
  std::vector<double> deliveries() {
    // A measurement gets its delivery_ms when the shell confirms the transcript, so phrases not
    // yet confirmed are left out here.
    std::vector<double> out;
    const json report = json::parse(runtime_->measurement_log().report());
    for (const auto& m : report["measurements"])
      if (m.contains("delivery_ms")) out.push_back(m["delivery_ms"].get<double>());
    return out;
  }

  static inline test::RecognitionHome* home_ = nullptr;

  test::PrivateBus bus_;
  GObjectPtr<GSettings> settings_;
  test::WorkerSandbox sandbox_;
  test::WorkerSandbox vad_sandbox_;
  std::string vad_script_;
  test::SteppedClock clock_;
  std::shared_ptr<CaptureScript> script_ = std::make_shared<CaptureScript>();
  std::shared_ptr<int> cues_ = std::make_shared<int>(0);
  int quits_ = 0;
  std::span<const char* const> opencc_libraries_ = kOpenCCLibraryNames;
  std::shared_ptr<RecognitionRuntime> runtime_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<BusClient> shell_;
  std::unique_ptr<BusClient> outsider_;
  GObjectPtr<GDBusConnection> daemon_connection_;
  std::shared_ptr<DictationService> service_;
  std::unique_ptr<BusObject> object_;
};

// The shutdown's last flush waits a bounded time for a bus that stopped reading (here,
// stopped by SIGSTOP with megabytes of signals queued for it), and still writes
// everything once the bus reads again.
TEST(FinalFlush, IsBoundedWhileTheBusDoesNotRead) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.up()) << bus.error();
  pid_t bus_daemon = -1;
  for (pid_t pid : test::child_pids()) {
    if (test::read_text("/proc/" + std::to_string(pid) + "/comm") == "dbus-daemon\n")
      bus_daemon = pid;
  }
  ASSERT_GT(bus_daemon, 0) << "the private bus daemon is not a child of this process";
  GObjectPtr<GDBusConnection> connection = bus.connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(flush_within(connection.get(), 10s));

  ASSERT_EQ(::kill(bus_daemon, SIGSTOP), 0);
  const std::string payload(256 * 1024, 'x');
  for (int i = 0; i < 32; ++i)
    emit_signal(connection.get(), "Transcript", g_variant_new("(sb)", payload.c_str(), TRUE));
  const auto before = std::chrono::steady_clock::now();
  const bool written = flush_within(connection.get(), 300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  ::kill(bus_daemon, SIGCONT);
  EXPECT_FALSE(written) << "8 MiB fit into the socket: the bus never had to read";
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(flush_within(connection.get(), 30s));
}

TEST_F(ServiceTest, DictationFromStartToDeliveredTranscript) {
  model("text  Hello   world. [BLANK_AUDIO]\n");
  start_service();
  auto state = outsider_->call("GetState");
  ASSERT_TRUE(state.ok());
  EXPECT_STREQ(g_variant_get_type_string(state.value.get()), "(ss)");

  listening();
  EXPECT_EQ(*cues_, 1);
  // Opened at Start to hold what it hears; the detector came once it was ready.
  ASSERT_EQ(script_->with_detector, std::vector<bool>{false});
  EXPECT_TRUE(capture().config.hold_until_detector);
  EXPECT_TRUE(capture().with_detector);
  EXPECT_EQ(capture().config.silence_timeout, 800ms);
  EXPECT_EQ(capture().config.maximum_segment, 12s);
  EXPECT_EQ(capture().config.partial_interval, 800ms);

  segment();
  ASSERT_TRUE(shell_->wait_for_signal("Transcript"));
  settle();
  // The ticket comes immediately before its transcript.
  const auto& all = shell_->seen();
  auto ticket_at = std::find_if(all.begin(), all.end(), [](const std::string& s) {
    return s.starts_with("DeliveryTicket:");
  });
  ASSERT_NE(ticket_at, all.end());
  ASSERT_NE(ticket_at + 1, all.end());
  EXPECT_EQ(*(ticket_at + 1), "Transcript:Hello world.|true");
  const auto ticket = static_cast<std::uint32_t>(std::stoul(ticket_at->substr(15)));
  // Start and the runtime's ModelLoading both show "preparing".
  EXPECT_EQ(states(), (Strings{kPreparing, kPreparing, kListening, kRecognizing, kListening}));

  // Not the shell: refused, and the pending delivery stays.
  auto outsider = outsider_->call("ReportDelivery", g_variant_new("(u)", ticket));
  EXPECT_EQ(outsider.error_name, kAccessDeniedError);
  EXPECT_TRUE(deliveries().empty());
  clock_.advance(250ms);
  shell_call("ReportDelivery", g_variant_new("(u)", ticket));
  const auto delivered = deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_GE(delivered[0], 250.0);
  clock_.advance(1s);
  shell_call("ReportDelivery", g_variant_new("(u)", ticket));
  shell_call("ReportDelivery", g_variant_new("(u)", 999'999u));
  EXPECT_EQ(deliveries(), delivered);  // the first confirmation counts

  auto report = outsider_->call("GetDiagnostics");
  ASSERT_TRUE(report.ok()) << report.error_message;
  const char* text = nullptr;
  g_variant_get(report.value.get(), "(&s)", &text);
  EXPECT_NE(std::string(text).find("delivery_ms"), std::string::npos);

  shell_call("Finish");
  EXPECT_TRUE(capture().flushed);
  EXPECT_EQ(*cues_, 2);
  EXPECT_EQ(states().back(), kIdle);
}

TEST_F(ServiceTest, RefusedStartShowsTheErrorAndRepliesWithIt) {
  struct Row {
    const char* model;
    const char* language;
    const char* refusal;  // null: accepted
  };
  // The first two rows fix the order of the checks: no Parakeet model is installed, yet "ja" is
  // refused for its language, and the missing model is reported only once the language is a
  // supported one. The accepted row comes last because it leaves a dictation running.
  const Row rows[] = {
      {"parakeet", "ja",
       "Parakeet supports 25 European languages. Choose a supported language or a "
       "Whisper model."},
      {"parakeet", "de", "The selected speech model is not installed"},
      {"small", "en", "The selected speech model is not installed"},
      {"", "", nullptr},  // empty means "base", which is installed
  };
  start_service();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.model) + "/" + row.language);
    set("model", g_variant_new_string(row.model));
    set("language", g_variant_new_string(row.language));
    // Drops the signals of earlier rows, so states() must hold exactly the one error of this row.
    shell_->clear_signals();
    auto reply = shell_->call("Start");
    if (row.refusal) {
      EXPECT_EQ(reply.error_name, kServiceError);
      EXPECT_EQ(reply.error_message, row.refusal);
      EXPECT_EQ(states(), Strings{std::string("error/") + row.refusal});
      EXPECT_FALSE(runtime_->is_active());
    } else {
      EXPECT_TRUE(reply.ok()) << reply.error_message;
      EXPECT_TRUE(wait_state(kListening));
    }
  }
  EXPECT_EQ(*cues_, 1);  // only the opening of the accepted dictation
}

TEST_F(ServiceTest, OnlyTheShellDrivesDictationAndUnknownMembersGetTheInterfacesError) {
  start_service();
  for (const char* method : {"Start", "Stop", "Finish", "Quit", "ReportDelivery"}) {
    SCOPED_TRACE(method);
    // The argument matches what ReportDelivery takes, so the error asserted below is about the
    // caller and not the signature.
    auto reply = outsider_->call(
        method, std::string(method) == "ReportDelivery" ? g_variant_new("(u)", 1u) : nullptr);
    EXPECT_EQ(reply.error_name, kAccessDeniedError);
    EXPECT_EQ(reply.error_message, kAccessDeniedMessage);
  }
  // An unknown member gets the same answer whoever asks; the outsider is not told "access denied"
  // for it.
  for (auto* client : {shell_.get(), outsider_.get()}) {
    auto reply = client->call("Restart");
    EXPECT_EQ(reply.error_name, kUnknownMethodError);
    EXPECT_EQ(reply.error_message, kUnknownMethodMessage);
  }
  settle();
  EXPECT_TRUE(shell_->signals().empty());
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(runtime_->is_active());
  // The open methods serve anyone.
  for (const char* method : {"GetState", "GetDiagnostics", "StopTest", "StartTest", "StopTest"}) {
    auto reply = outsider_->call(method);
    EXPECT_TRUE(reply.ok()) << method << ": " << reply.error_message;
  }
  // StartTest first ends whatever runs, which shows "idle" too.
  EXPECT_EQ(states(), (Strings{kIdle, kIdle, kTesting, kIdle}));
}

TEST_F(ServiceTest, BeforeTheShellIsKnownEveryGatedMethodIsRefused) {
  start_service(false);
  EXPECT_EQ(shell_->call("Start").error_name, kAccessDeniedError);
  // The shell is recognised by its unique bus name, so the same connection is accepted as soon as
  // the service learns it.
  service_->set_shell_owner(shell_->unique_name());
  EXPECT_TRUE(shell_->call("Start").ok());
}

TEST_F(ServiceTest, IdleExitAfterFiveQuietMinutesUnlessSomethingRuns) {
  start_service();
  // A call every minute, refused or not, keeps the daemon up.
  for (int minute = 0; minute < 6; ++minute) {
    // Six rounds make 360 s, more than the five-minute limit, so the daemon survives only if each
    // call restarts the quiet time. Even rounds send the unknown "Restart", odd ones GetState.
    tick_after(60s);
    outsider_->call(minute % 2 ? "GetState" : "Restart");
  }
  // One second short of the 300 s limit, counted from the last call of the loop.
  tick_after(299s);
  EXPECT_EQ(quits_, 0);
  // A microphone test suspends the idle exit for as long as it runs.
  ASSERT_TRUE(outsider_->call("StartTest").ok());
  tick_after(3600s);
  EXPECT_EQ(quits_, 0);
  ASSERT_TRUE(outsider_->call("StopTest").ok());
  // The quiet time starts again at StopTest, not at the start of the test: 299 s are not enough,
  // and one more second brings the single quit.
  tick_after(299s);
  EXPECT_EQ(quits_, 0);
  tick_after(1s);
  EXPECT_EQ(quits_, 1);
}

TEST_F(ServiceTest, FinishWhilePreparingRecognisesWhatWasSaidOnceReady) {
  const std::string kFinishing = "finishing/Finishing recognition\u2026";
  struct Row {
    const char* name;
    bool slow_detector;  // Finish comes before the detector
    bool speech;         // the held audio has an utterance
  };
  for (const Row row :
       {Row{"speech, detector ready", false, true}, Row{"speech, detector late", true, true},
        Row{"nothing said", false, false}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    model("delay-ms 1000\ntext Hello world.\n");  // a slow warm-up keeps the session preparing
    vad_script_ = row.slow_detector ? "[start]\nsleep 700\nready\n" : "";  // within its 1 s
    start_service();
    shell_call("Start");
    const Generation g = generation();
    ASSERT_EQ(script_->opened.size(), 1u);
    if (!row.slow_detector) {
      ASSERT_TRUE(shell_->pump_until([&] { return capture().with_detector; }, 30s));
    }
    shell_call("Start");  // already active: nothing
    EXPECT_EQ(generation(), g);
    if (row.speech)
      capture().buffered = CaptureEvent::Segment{home_->speech, EndpointReason::Finish, 0};
    shell_call("Finish");
    EXPECT_EQ(*cues_, 1);
    if (!row.speech) {
      EXPECT_EQ(states().back(), kIdle);  // at once
      EXPECT_FALSE(runtime_->is_active());
      EXPECT_TRUE(capture().flushed);
      continue;
    }
    EXPECT_EQ(capture().input_ended, row.slow_detector);
    ASSERT_TRUE(shell_->wait_for_signal("Transcript", {}, 30s))
        << testing::PrintToString(states()) << runtime_->measurement_log().report();
    EXPECT_EQ(transcripts(), Strings{"Hello world.|true"});
    ASSERT_TRUE(wait_state(kIdle)) << testing::PrintToString(states());
    const Strings seen = states();
    EXPECT_EQ(seen.front(), kPreparing);
    EXPECT_NE(std::find(seen.begin(), seen.end(), kFinishing), seen.end())
        << testing::PrintToString(seen);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), kListening), seen.end())
        << testing::PrintToString(seen);
    EXPECT_TRUE(capture().flushed);
    EXPECT_EQ(*cues_, 1);
  }
}

TEST_F(ServiceTest, AudioLostToALongPreparationIsToldWhenListeningBegins) {
  const std::string kKeptOnly =
      "listening/Listening\u2026 Only the last 30 seconds said while the model loaded were kept";
  struct Row {
    const char* name;
    std::uint64_t held_dropped;        // by the capture, before the detector
    std::uint64_t utterances_dropped;  // by the runtime, before the recognizer
    const std::string& shown;
  };
  for (const Row row :
       {Row{"nothing lost", 0, 0, kListening}, Row{"held audio lost", 32000, 0, kKeptOnly},
        Row{"utterances lost", 0, 64000, kKeptOnly}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    model("[start]\nsleep 3000\nready\n");  // the real SessionReady comes too late to matter
    start_service();
    shell_call("Start");
    ASSERT_TRUE(shell_->pump_until([&] { return capture().with_detector; }, 30s));
    capture().dropped_bytes = row.held_dropped;
    inject(RuntimeEvent::SessionReady{generation(), row.utterances_dropped});
    EXPECT_EQ(states().back(), row.shown);
    EXPECT_EQ(*cues_, 1);
  }
}

TEST_F(ServiceTest, FinalsStillPendingAreNeverEmittedAfterStopOrANewStart) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "Start during finishing" : "Stop");
    // The delay keeps the final outstanding long enough for Stop, or Finish and Start, to overtake
    // it.
    model("delay-ms 800\n");
    start_service();
    listening();
    segment();
    ASSERT_TRUE(wait_state(kRecognizing));
    if (restart) {
      shell_call("Finish");
      EXPECT_EQ(states().back(), "finishing/Finishing recognition\u2026");
      // One cue for the opening and one for the end. This is checked before the new Start, whose
      // own opening would add another.
      EXPECT_EQ(*cues_, 2);
      shell_call("Start");
      EXPECT_EQ(states().back(), kPreparing);
    } else {
      shell_call("Stop");
      EXPECT_EQ(states().back(), kIdle);
      EXPECT_EQ(*cues_, 2);
    }
    // Well past the worker's 800 ms, so a final that was going to slip through would have arrived
    // by now.
    shell_->pump_for(1500ms);
    EXPECT_TRUE(transcripts().empty());
    TearDown();
  }
}

TEST_F(ServiceTest, EventsOfAStoppedDictationProduceNoSignal) {
  start_service();
  listening();
  const Generation old = generation();
  shell_call("Stop");
  shell_->clear_signals();
  service_->handle_event(RuntimeEvent::SilenceCheck{old});
  service_->handle_event(RuntimeEvent::SegmentQueued{old});
  service_->handle_event(RuntimeEvent::Result{"late", clock_.now(), old, 99, 1, false, false, {}});
  service_->handle_event(RuntimeEvent::Result{"late", clock_.now(), old, 99, 1, true, false, {}});
  service_->handle_event(RuntimeEvent::CaptureFailed{old, "gone"});
  service_->handle_event(RuntimeEvent::QueueFull{old});
  service_->handle_event(RuntimeEvent::PhraseFailed{"late failure", old});
  service_->handle_event(RuntimeEvent::TuningStarted{old, true});
  service_->handle_event(RuntimeEvent::ModelLoading{old});
  settle();
  EXPECT_TRUE(shell_->signals().empty()) << testing::PrintToString(shell_->seen());
}

TEST_F(ServiceTest, CountdownShowsEverySecondAndEndsInPreparing) {
  model("delay-ms 20000\n");  // the session stays in preparation
  start_service();
  shell_call("Start");
  const Generation g = generation();
  ASSERT_TRUE(shell_->pump_until([&] { return states().size() == 2; }, 30s));  // ModelLoading
  shell_->clear_signals();
  // Ticks without pumping between them, so only the stepped time counts.
  auto step = [&](MonotonicClock::duration d) {
    clock_.advance(d);
    service_->tick();
  };
  service_->handle_event(RuntimeEvent::TuningStarted{g, true});
  step(400ms);  // still 60 when rounded up: nothing new
  // Together with the 400 ms above this makes a full second, and the display moves from 60 to 59.
  step(600ms);
  Strings expected = {"calibrating/countdown:full:60"};
  // The step above already reached 59, so each round notes the current number and then steps to
  // the next. At 1 the loop does not step; the 60th second is the separate step after it, which
  // ends in "preparing".
  for (int left = 59; left >= 1; --left) {
    expected.push_back("calibrating/countdown:full:" + std::to_string(left));
    if (left > 1) step(1s);
  }
  step(1s);
  expected.push_back(kPreparing);
  step(1s);  // the countdown is gone
  sync();
  EXPECT_EQ(states(), expected);

  shell_->clear_signals();
  service_->handle_event(RuntimeEvent::TuningStarted{g, false});
  // Loading the model ends the countdown early: the two seconds stepped afterwards must not
  // produce a 9 or an 8.
  service_->handle_event(RuntimeEvent::ModelLoading{g});
  step(2s);
  sync();
  EXPECT_EQ(states(), (Strings{"calibrating/countdown:quick:10", kPreparing}));
}

TEST_F(ServiceTest, SilenceAndEmptyFinalsShowNoSpeechForAWhile) {
  model("text [BLANK_AUDIO]\n");
  start_service();
  listening();
  shell_->clear_signals();
  capture().sink(CaptureEvent::NoSpeech{});
  ASSERT_TRUE(wait_state(kNoSpeech));
  // "No speech" lasts 1.8 s: it is still shown after 1700 ms, and the next 100 ms bring back
  // "listening".
  tick_after(1700ms);
  EXPECT_EQ(states().back(), kNoSpeech);
  tick_after(100ms);
  EXPECT_EQ(states(), (Strings{kNoSpeech, kListening}));

  // A final that cleans up to nothing: no ticket, no transcript, "no-speech".
  segment();
  ASSERT_TRUE(wait_state(kNoSpeech));
  EXPECT_TRUE(transcripts().empty());
  EXPECT_TRUE(shell_->seen("DeliveryTicket").empty());
  // Silence noticed while the state is not "listening" changes nothing.
  capture().sink(CaptureEvent::NoSpeech{});
  settle();
  EXPECT_EQ(states(), (Strings{kNoSpeech, kListening, kRecognizing, kNoSpeech}));
}

TEST_F(ServiceTest, SpokenStopCommandEndsTheDictationWithTheCue) {
  // The command is matched although the recognizer returns it with a capital letter and a full
  // stop.
  model("text Stop dictation.\n");
  g_settings_set_boolean(settings_.get(), "voice-commands", TRUE);
  start_service();
  listening();
  segment();
  ASSERT_TRUE(wait_state(kIdle));
  EXPECT_TRUE(transcripts().empty());
  EXPECT_EQ(*cues_, 2);
  EXPECT_FALSE(runtime_->is_active());
  // The command stops the capture without a flush, unlike Finish, which hands over what is still
  // buffered.
  EXPECT_TRUE(capture().stops > 0 && !capture().flushed);
}

// Without OpenCC a Traditional Chinese dictation goes on: each phrase is typed in the
// script it was recognised in, the first one says so in the state's detail, and the
// worker that recognised it stays.
TEST_F(ServiceTest, ChineseWithoutOpenCCIsTypedAsRecognisedAndSaidOnce) {
  static constexpr const char* kNoOpenCC[] = {"libopencc-absent.so.9"};
  opencc_libraries_ = kNoOpenCC;
  model("text 简体中文\n");
  g_settings_set_string(settings_.get(), "language", "zh-TW");
  start_service();
  listening();
  shell_->clear_signals();
  segment();
  const std::string told =
      "listening/The Chinese script could not be converted (OpenCC is not installed)";
  ASSERT_TRUE(wait_state(told)) << testing::PrintToString(states());
  segment();
  ASSERT_TRUE(shell_->pump_until([&] { return transcripts().size() == 2; }, 30s));
  settle();
  EXPECT_EQ(transcripts(), (Strings{"简体中文|true", "简体中文|true"}));
  EXPECT_EQ(states(), (Strings{kRecognizing, kListening, told, kRecognizing, kListening}));
  EXPECT_EQ(sandbox_.count_events("start"), 1);
  EXPECT_TRUE(runtime_->is_active());
}

TEST_F(ServiceTest, NoCueWhenTheUserTurnedThemOff) {
  // Two openings, a Finish and a Stop follow, four places where a cue would otherwise sound.
  g_settings_set_boolean(settings_.get(), "audio-cues", FALSE);
  start_service();
  listening();
  shell_call("Finish");
  listening();
  shell_call("Stop");
  EXPECT_EQ(*cues_, 0);
}

TEST_F(ServiceTest, FailuresStopListeningButPendingFinalsAreDelivered) {
  model("delay-ms 600\n");
  start_service();
  listening();
  segment();
  ASSERT_TRUE(wait_state(kRecognizing));
  const Generation g = generation();
  // One final is still pending, so the message first appears under "finishing" and the capture
  // stops at once. Once that final has been delivered, the same message moves to "error".
  inject(RuntimeEvent::QueueFull{g});
  const std::string keep_up =
      "Recognition cannot keep up. The last phrase was not accepted; try a smaller model.";
  EXPECT_EQ(states().back(), "finishing/" + keep_up);
  EXPECT_EQ(capture().stops, 1);
  ASSERT_TRUE(wait_state("error/" + keep_up));
  EXPECT_EQ(transcripts(), Strings{"hello world|true"});

  // A failure with nothing pending goes straight to "error"; the next Start clears it.
  listening();
  // Takes the generation of the new dictation; with g from above the event would count as stale
  // and be ignored.
  inject(RuntimeEvent::PhraseFailed{"Speech recognition timed out", generation()});
  EXPECT_EQ(states().back(), "error/Speech recognition timed out");
  // One for each of the two openings so far.
  EXPECT_EQ(*cues_, 2);  // failures end the listening without a cue
  listening();
  segment();
  ASSERT_TRUE(shell_->pump_until([&] { return transcripts().size() == 2; }, 30s));
  // Finish goes directly to "idle" only when no final is outstanding, so the test waits until the
  // phrase is done.
  ASSERT_TRUE(wait_state(kListening));
  shell_call("Finish");
  EXPECT_EQ(states().back(), kIdle);
}

TEST_F(ServiceTest, MicrophoneFailuresShowTheCapturesMessage) {
  start_service();
  listening();
  capture().fail_on_poll = "The microphone stopped delivering audio";
  tick_after(200ms);
  EXPECT_EQ(states().back(),
            "error/Microphone unavailable: The microphone stopped delivering audio");
  EXPECT_FALSE(runtime_->is_active());
  EXPECT_EQ(*cues_, 1);

  // The microphone opens at Start, so its failure is Start's.
  script_->refuse = "The selected microphone could not be opened";
  auto refused = shell_->call("Start");
  EXPECT_EQ(refused.error_name, "com.brenvik.Vocette.Error");
  EXPECT_EQ(refused.error_message,
            "Microphone unavailable: The selected microphone could not be opened");
  ASSERT_TRUE(
      wait_state("error/Microphone unavailable: The selected microphone could not be opened"));
  EXPECT_FALSE(runtime_->is_active());
  EXPECT_EQ(*cues_, 1);
}

TEST_F(ServiceTest, PartialTranscriptsFollowTheLiveModeAndPunctuationSetting) {
  struct Row {
    const char* mode;
    bool punctuation;
    Strings partials;
  };
  const Row rows[] = {
      {"on", true, {"Hello, world.|false"}},
      {"on", false, {"Hello world|false"}},
      {"off", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.punctuation ? " with" : " without") + " punctuation");
    model("text Hello, world.\n");
    g_settings_set_string(settings_.get(), "live-transcription-mode", row.mode);
    g_settings_set_boolean(settings_.get(), "automatic-punctuation", row.punctuation);
    start_service();
    listening();
    // A segment cancels a partial recognition still running, so it waits for the partial.
    capture().sink(CaptureEvent::Partial{home_->speech});
    if (row.partials.empty())
      shell_->pump_for(500ms);
    else
      ASSERT_TRUE(shell_->wait_for_signal("Transcript"));
    segment();
    ASSERT_TRUE(
        shell_->pump_until([&] { return transcripts().size() == row.partials.size() + 1; }, 30s));
    settle();
    Strings expected = row.partials;
    expected.push_back(row.punctuation ? "Hello, world.|true" : "Hello world|true");
    EXPECT_EQ(transcripts(), expected);
    // After Finish the dictation's partials are not shown.
    shell_call("Finish");
    shell_->clear_signals();
    inject(RuntimeEvent::Result{"late", clock_.now(), generation(), 1'000'000, 0, true, false, {}});
    EXPECT_TRUE(transcripts().empty());
    TearDown();
  }
}

TEST_F(ServiceTest, MicrophoneTestStreamsLevelsAndAnyoneMayRunIt) {
  start_service();
  listening();
  shell_->clear_signals();
  ASSERT_TRUE(outsider_->call("StartTest").ok());
  EXPECT_EQ(states(), (Strings{kIdle, kTesting}));
  EXPECT_EQ(*cues_, 1);  // no cue for ending the dictation this way
  EXPECT_EQ(script_->with_detector, (std::vector<bool>{false, false}));
  EXPECT_TRUE(script_->opened[0]->with_detector);
  EXPECT_FALSE(capture().config.hold_until_detector);
  capture().sink(CaptureEvent::Level{0.25});
  capture().sink(CaptureEvent::Level{0.5});
  ASSERT_TRUE(shell_->wait_for_signal("LevelChanged", "0.5"));
  EXPECT_EQ(shell_->seen("LevelChanged"), (Strings{"0.25", "0.5"}));
  ASSERT_TRUE(outsider_->call("StartTest").ok());  // already running: nothing
  EXPECT_EQ(script_->opened.size(), 2u);
  capture().sink(CaptureEvent::NoSpeech{});
  settle();
  EXPECT_EQ(states().back(), kTesting);

  shell_call("Stop");  // the shell's Stop ends a test with the cue
  EXPECT_EQ(*cues_, 2);
  ASSERT_TRUE(outsider_->call("StartTest").ok());
  ASSERT_TRUE(outsider_->call("StopTest").ok());
  EXPECT_EQ(*cues_, 2);
  ASSERT_TRUE(outsider_->call("StopTest").ok());  // nothing runs: "idle" again, no cue
  EXPECT_EQ(*cues_, 2);

  shell_->clear_signals();
  script_->refuse = "The selected microphone could not be opened";
  auto refused = outsider_->call("StartTest");
  const std::string message = "Microphone unavailable: The selected microphone could not be opened";
  EXPECT_EQ(refused.error_name, kServiceError);
  EXPECT_EQ(refused.error_message, message);
  EXPECT_EQ(states(), (Strings{kIdle, "error/" + message}));
  EXPECT_FALSE(runtime_->is_testing());
  ASSERT_TRUE(outsider_->call("StartTest").ok());  // tries again
  capture().fail_on_poll = "gone";
  tick_after(200ms);
  EXPECT_EQ(states().back(), "error/Microphone unavailable: gone");
  EXPECT_FALSE(runtime_->is_testing());
}

TEST_F(ServiceTest, SettingsChangesDuringADictation) {
  // Stands for a full tuning requested as number 3, so the finish of number 2 below is an outdated
  // one and must leave the request pending.
  g_settings_set_uint(settings_.get(), "tuning-generation", 3);
  g_settings_set_boolean(settings_.get(), "full-tuning-pending", TRUE);
  start_service();
  // Only the tuning the user asked for last clears the request.
  service_->handle_event(RuntimeEvent::TuningFinished{2, {}});
  EXPECT_TRUE(g_settings_get_boolean(settings_.get(), "full-tuning-pending"));
  service_->handle_event(RuntimeEvent::TuningFinished{3, {}});
  EXPECT_FALSE(g_settings_get_boolean(settings_.get(), "full-tuning-pending"));

  listening();
  set("noise-reduction", g_variant_new_boolean(FALSE));
  set("microphone", g_variant_new_string("usb_mic"));
  EXPECT_EQ(states().back(), kListening);  // other keys leave the dictation alone
  // The running capture keeps the settings it was opened with; the new values are checked on the
  // next opening below.
  EXPECT_TRUE(capture().config.noise_reduction);

  // A new model ends the dictation without a cue and lets the old model's worker go.
  set("model", g_variant_new_string("tiny"));
  EXPECT_EQ(states().back(), kIdle);
  EXPECT_EQ(*cues_, 1);
  EXPECT_FALSE(runtime_->is_active());
  // The old worker may leave because its input closed or because it was signalled; either one
  // counts.
  EXPECT_TRUE(test::wait_until(
      [&] { return sandbox_.count_events("eof") + sandbox_.count_events("sigterm") > 0; }, 30s));
  capture().sink(CaptureEvent::Segment{home_->speech, EndpointReason::Silence, 800.0});
  shell_->pump_for(300ms);
  EXPECT_TRUE(transcripts().empty());

  // The next capture takes the new microphone settings.
  model("", "ggml-tiny.bin");
  // The model key now says "tiny", so this start needs the ggml-tiny.bin written just above.
  listening();
  EXPECT_EQ(capture().config.microphone, "usb_mic");
  EXPECT_FALSE(capture().config.noise_reduction);
}

TEST_F(ServiceTest, QuitRepliesFirst) {
  start_service();
  // deps.quit only counts in this fixture, so the connection stays up and shell_call can check
  // that a normal reply arrived.
  shell_call("Quit");
  EXPECT_EQ(quits_, 1);
}

// The settings snapshot and the live mode, as the user left them.
TEST_F(ServiceTest, SettingsAreReadAsTheUserLeftThem) {
  // No service is started here: both functions under test need nothing but the settings object. An
  // empty model reads as "base" and an empty language as "auto".
  g_settings_set_string(settings_.get(), "model", "");
  g_settings_set_string(settings_.get(), "language", "");
  const SessionSettings snapshot = read_session_settings(settings_.get());
  EXPECT_EQ(snapshot.model, "base");
  EXPECT_EQ(snapshot.language, "auto");
  EXPECT_EQ(snapshot.recognition_backend, "cpu");
  EXPECT_EQ(snapshot.recognition_threads, 2u);

  struct Row {
    std::optional<const char*> mode;  // user value of the mode key
    std::optional<bool> legacy;       // user value of the older switch
    const char* expected;
  };
  // The mode key wins whenever the user has set it, even to its default: "auto" with the older
  // switch off stays "auto". The older switch decides only while the mode has no user value, and
  // an unfamiliar mode such as "sometimes" is passed on unchanged.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "auto"},  // the schema's default
      {std::nullopt, false, "off"},
      {std::nullopt, true, "on"},
      {"off", true, "off"},
      {"auto", false, "auto"},
      {"sometimes", std::nullopt, "sometimes"},
  };
  for (const auto& row : rows) {
    // Both keys lose their user values first, so a nullopt in the row really means "not set" and
    // nothing carries over from the row before.
    g_settings_reset(settings_.get(), "live-transcription-mode");
    g_settings_reset(settings_.get(), "live-transcription");
    if (row.mode) g_settings_set_string(settings_.get(), "live-transcription-mode", *row.mode);
    if (row.legacy) g_settings_set_boolean(settings_.get(), "live-transcription", *row.legacy);
    EXPECT_EQ(live_transcription_mode(settings_.get()), row.expected);
  }
}

// A player that hangs (a PipeWire that does not answer; `sleep` here) used to stay for
// good, with one more beside it at every cue: the soak found seven after 1,900 cycles.
TEST(CuePlayerTest, AHungPlayerGoesAtTheNextCueAndWhenTheCuePlayerGoes) {
  // Children that already exist are subtracted, so the counts below cover this test's players
  // only.
  const std::size_t before = test::child_pids().size();
  auto children = [&] { return test::child_pids().size() - before; };
  auto cue = make_cue_player("/usr/bin/sleep", "600", 100ms);
  cue->play();
  ASSERT_TRUE(test::wait_until([&] { return children() == 1; }, 5s));
  // Longer than the 100 ms given to make_cue_player, so the second play finds the first player
  // overdue. It must replace that player, leaving one child and not two.
  std::this_thread::sleep_for(150ms);
  cue->play();
  EXPECT_TRUE(test::wait_until([&] { return children() == 1; }, 5s)) << children();
  cue.reset();
  // Checked without waiting: the hung child has to be gone by the time the cue player's destructor
  // returns, although its sleep would last 600 s.
  EXPECT_EQ(children(), 0u);
}

}  // namespace
}  // namespace vocette
