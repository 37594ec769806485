// The dictation service in this process on a private bus: a test connection owns
// org.gnome.Shell and drives it, another one is an outsider. The recognition runtime is
// real (test-worker processes, espeak-ng recordings); the clock is stepped and the
// capture scripted, so timers of minutes and any sequence of capture events are
// reached without waiting.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark_fixtures.h"
#include "bus_client.h"
#include "private_bus.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "service/bus_interface.h"
#include "service/dictation_service.h"
#include "service/settings.h"
#include "stepped_clock.h"
#include "tuning/fixtures.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BusClient;
using Strings = std::vector<std::string>;

const std::string kIdle = "idle/Ready";
const std::string kPreparing = "preparing/Loading speech model\u2026";
const std::string kListening = "listening/Listening\u2026";
const std::string kRecognizing = "recognizing/Recognizing\u2026";
const std::string kNoSpeech = "no-speech/No speech detected";
const std::string kTesting = "testing/Speak to test your microphone";

// A capture that does what the test says: it hands the test's events to the service's
// sink as the streaming thread would, and can be told to fail.
struct ScriptedCapture final : CaptureHandle {
  EventSink sink;
  std::optional<SpeechDetector> detector;
  CaptureConfig config;
  std::optional<std::string> fail_on_poll;
  std::optional<CaptureEvent::Segment> buffered;  // what a flushing stop hands over
  int polls = 0;
  int stops = 0;
  bool flushed = false;

  void poll() override {
    ++polls;
    if (fail_on_poll) sink(CaptureEvent::Failed{*std::exchange(fail_on_poll, std::nullopt)});
  }
  void stop(bool flush) override {
    if (stops++) return;
    flushed = flush;
    if (flush && buffered) sink(std::move(*buffered));
    detector.reset();
  }
};

struct CaptureScript {
  std::optional<std::string> refuse;  // the next open fails with this message
  std::vector<ScriptedCapture*> opened;  // alive while the service holds them
  std::vector<bool> with_detector;
  std::optional<CaptureEvent::Segment> buffered;  // handed to the next capture
};

class ScriptedFactory final : public CaptureFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<CaptureHandle>, std::string> open(
      const CaptureConfig& config, std::optional<SpeechDetector> detector,
      EventSink sink) override {
    script_->with_detector.push_back(detector.has_value());
    if (script_->refuse) return std::unexpected(*std::exchange(script_->refuse, std::nullopt));
    auto capture = std::make_unique<ScriptedCapture>();
    capture->sink = std::move(sink);
    capture->detector = std::move(detector);
    capture->config = config;
    capture->buffered = std::exchange(script_->buffered, std::nullopt);
    script_->opened.push_back(capture.get());
    return capture;
  }

 private:
  std::shared_ptr<CaptureScript> script_;
};

struct CountingCue final : CuePlayer {
  std::shared_ptr<int> plays;
  void play() override { ++*plays; }
};

class ServiceTest : public ::testing::Test {
 protected:
  // The schema source and the cache directory are read once per process.
  static void SetUpTestSuite() {
    home_ = new test::ScratchDir("vocette-service");
    const auto schemas = home_->path() / "schemas";
    std::filesystem::create_directories(schemas);
    auto compiled = test::run_tool({"glib-compile-schemas", "--strict",
                                    "--targetdir=" + schemas.string(), SCHEMA_SOURCE_DIR});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    g_setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    g_setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), TRUE);
    fixtures_ = home_->path() / "benchmark";
    auto made = test::make_benchmark_fixtures(fixtures_);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto loaded = load_fixture(fixtures_, "en");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    speech_ = new AudioBytes(loaded->pcm);
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete home_;
  }

  void SetUp() override {
    ASSERT_NE(home_, nullptr);
    ASSERT_TRUE(bus_.up()) << bus_.error();
    auto settings = open_settings();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    settings_ = std::move(*settings);
    for (const char* key : {"model", "language", "recognition-backend", "recognition-threads",
                            "live-transcription-mode", "live-transcription", "audio-cues",
                            "automatic-punctuation", "voice-commands", "microphone",
                            "full-tuning-pending", "tuning-generation"})
      g_settings_reset(settings_.get(), key);
    g_settings_set_string(settings_.get(), "recognition-backend", "cpu");
    g_settings_set_uint(settings_.get(), "recognition-threads", 2);
    g_settings_set_string(settings_.get(), "language", "en");
    g_settings_set_boolean(settings_.get(), "audio-cues", TRUE);
    model("");
  }

  void TearDown() override {
    service_.reset();
    if (runtime_) runtime_->shutdown();
    events_.reset();
  }

  // The recognition worker's script, installed as the user's "base" model.
  void model(const std::string& script, const std::string& file = "ggml-base.bin") {
    sandbox_.control(script + "__END__\n" + std::string(1'000'000, '#'),
                     "user-models/" + file);
  }

  void start_service() {
    RuntimeConfig config;
    config.worker_path = TEST_WORKER_PATH;
    config.speech_detection_model = vad_sandbox_.control("", "vad.bin");
    config.benchmark_dir = fixtures_;
    RuntimeOptions options;
    options.clock = [this] { return clock_.now(); };
    options.pop_wait = 20ms;
    options.cache_path = home_->path() / "cache" / "performance.json";
    options.model_directories = directories();
    options.processors = [] { return 4u; };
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
    deps.shell_owner = shell_->unique_name();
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

  // Start, then wait until the capture is open.
  void listening() {
    shell_call("Start");
    ASSERT_TRUE(wait_state(kListening)) << testing::PrintToString(states());
  }
  ScriptedCapture& capture() { return *script_->opened.back(); }
  Generation generation() { return runtime_->generation(); }
  void segment() { capture().sink(CaptureEvent::Segment{*speech_, EndpointReason::Silence, 800.0}); }
  void tick_after(MonotonicClock::duration d) {
    clock_.advance(d);
    service_->tick();
    settle();
  }
  // The delivery times recorded so far, in the log's order.
  std::vector<double> deliveries() {
    std::vector<double> out;
    const json report = json::parse(runtime_->measurement_log().report());
    for (const auto& m : report["measurements"])
      if (m.contains("delivery_ms")) out.push_back(m["delivery_ms"].get<double>());
    return out;
  }

  static inline test::ScratchDir* home_ = nullptr;
  static inline std::filesystem::path fixtures_;
  static inline AudioBytes* speech_ = nullptr;

  test::PrivateBus bus_;
  GObjectPtr<GSettings> settings_;
  test::WorkerSandbox sandbox_;
  test::WorkerSandbox vad_sandbox_;
  test::SteppedClock clock_;
  std::shared_ptr<CaptureScript> script_ = std::make_shared<CaptureScript>();
  std::shared_ptr<int> cues_ = std::make_shared<int>(0);
  int quits_ = 0;
  std::shared_ptr<RecognitionRuntime> runtime_;
  std::optional<EventReceiver> events_;
  std::unique_ptr<BusClient> shell_;
  std::unique_ptr<BusClient> outsider_;
  GObjectPtr<GDBusConnection> daemon_connection_;
  std::shared_ptr<DictationService> service_;
  std::unique_ptr<BusObject> object_;
};

TEST_F(ServiceTest, DictationFromStartToDeliveredTranscript) {
  model("text  Hello   world. [BLANK_AUDIO]\n");
  start_service();
  auto state = outsider_->call("GetState");
  ASSERT_TRUE(state.ok());
  EXPECT_STREQ(g_variant_get_type_string(state.value.get()), "(ss)");

  listening();
  EXPECT_EQ(*cues_, 1);
  ASSERT_EQ(script_->with_detector, std::vector<bool>{true});
  EXPECT_TRUE(capture().detector.has_value());
  EXPECT_EQ(capture().config.silence_timeout, 800ms);
  EXPECT_EQ(capture().config.maximum_segment, 12s);
  EXPECT_EQ(capture().config.partial_interval, 800ms);

  segment();
  ASSERT_TRUE(shell_->wait_for_signal("Transcript"));
  settle();
  // The ticket comes immediately before its transcript.
  const auto& all = shell_->seen();
  auto ticket_at = std::find_if(all.begin(), all.end(),
                                [](const std::string& s) { return s.starts_with("DeliveryTicket:"); });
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

}  // namespace
}  // namespace vocette
