// SPDX-License-Identifier: GPL-3.0-or-later
// vocette-diagnostics run as a real child process against a real private bus,
// with a stand-in service answering GetDiagnostics in every way that matters.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus_names.h"
#include "captured_run.h"
#include "diagnostics/diagnostics.h"
#include "private_bus.h"
#include "raii.h"
#include "scratch_dir.h"

namespace vocette {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CapturedRun;
using test::PrivateBus;

// Standard error is compared byte for byte, so the final newline is part of the text. The cases
// expect this message for a missing service, a D-Bus error reply, no reachable bus and a call that
// times out.
const std::string kNoSession =
    "No compatible running voice session. Start dictation, then export before closing it.\n";
const std::string kInvalid = "The voice session returned an invalid diagnostic report.\n";

// Used both as a reply and as expected output: keys in alphabetical order, two-space indent and no
// final newline, since the exporter adds that itself.
const std::string kEmptyReport = "{\n  \"measurements\": [],\n  \"schema_version\": 1\n}";

using test::ScratchDir;

// Binary mode keeps the bytes exact, which the size-limit cases depend on. The stream closes on
// return, so a process started afterwards reads the whole file.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The stand-in service, stopped when the test ends.
class StandIn {
 public:
  // Both pointer arrays borrow from the strings in argv and env, so those vectors must stay
  // unchanged until the spawn call returns. GLib expects each array to end in a null pointer.
  StandIn(const PrivateBus& bus, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {STAND_IN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<const char*> c_argv;
    for (const auto& a : argv) c_argv.push_back(a.c_str());
    c_argv.push_back(nullptr);
    const auto env = bus.child_environment();
    std::vector<const char*> c_env;
    for (const auto& e : env) c_env.push_back(e.c_str());
    c_env.push_back(nullptr);
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    // Replaces the inherited environment outright, so the child sees only what the private bus
    // supplies. GLib copies the array, despite the non-const parameter.
    g_subprocess_launcher_set_environ(launcher.get(), const_cast<char**>(c_env.data()));
    GErrorSlot error;
    process_.reset(g_subprocess_launcher_spawnv(launcher.get(), c_argv.data(), error.out()));
    // A constructor cannot use ASSERT_TRUE, which returns from the function. After a failed spawn
    // process_ stays null, and the destructor allows for that.
    EXPECT_TRUE(process_) << error.message();
  }
  ~StandIn() {
    if (!process_) return;
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  GObjectPtr<GSubprocess> process_;
};

CapturedRun run_exporter(const std::vector<std::string>& env, const char* stdout_path = nullptr) {
  // Without arguments, as the export is run; command_line_test covers the others.
  return test::run_captured({EXPORTER_PATH}, env, stdout_path);
}

// A count of 2 gives {"schema_version":1,"measurements":[{"kind":"final"},{"kind":"final"}]}; the
// comma goes before every element except the first.
std::string with_measurements(int count) {
  std::string s = R"({"schema_version":1,"measurements":[)";
  for (int i = 0; i < count; ++i) s += i ? R"(,{"kind":"final"})" : R"({"kind":"final"})";
  return s + "]}";
}

// For 129 levels, inner is 126 and "metrics" holds 126 nested arrays. total_depth must be at least
// 4: 3 would leave "metrics" without a value, and less would turn a negative count into a huge
// string size.
std::string nested_report(int total_depth) {
  // The report object, its array and the measurement are three levels.
  const int inner = total_depth - 3;
  return R"({"schema_version":1,"measurements":[{"kind":"final","metrics":)" +
         std::string(inner, '[') + std::string(inner, ']') + "}]}";
}

// Built by the real log, then used as both reply and expected output. The exporter must therefore
// reproduce the log's own text byte for byte, fractions included.
std::string daemon_report() {
  MeasurementLog log;
  log.record(json{{"kind", "final"},
                  {"audio_ms", 1520},
                  {"queue_ms", 3.25},
                  {"threads", 4},
                  {"model", "base"},
                  {"status", "success"},
                  {"engine", "resident"}});
  log.record(json{{"kind", "partial"}, {"inference_ms", 0.0035}, {"backend", "gpu"}});
  return log.report();
}

// Trailing spaces are legal JSON whitespace, so only the size changes, not the meaning. A text
// longer than size would be cut short.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

enum class Expect { Printed, NoSession, Invalid };

struct ExporterCase {
  // Becomes the test name's suffix, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  const char* mode;  // stand-in reply mode; "none": nobody owns the name; "no-bus": no bus
  std::string reply;
  Expect expect;
  std::string printed;  // standard output when Expect::Printed, without the newline
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it, the parameter would be shown as raw bytes.
void PrintTo(const ExporterCase& c, std::ostream* os) {
  *os << c.name;
}

class ExporterTest : public testing::TestWithParam<ExporterCase> {};

TEST_P(ExporterTest, PrintsOnlyValidatedReports) {
  const ExporterCase& c = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << bus.error();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());

  // Declared after the bus and the directory so that it is destroyed first, while both still
  // exist.
  std::unique_ptr<StandIn> stand_in;
  const std::string mode = c.mode;
  if (mode != "none" && mode != "no-bus") {
    const fs::path reply = dir.path() / "reply";
    // The reply travels in a file because Linux limits a single argument to 128 KiB, which the
    // largest replies reach.
    write_file(reply, c.reply);
    stand_in = std::make_unique<StandIn>(
        bus, std::vector<std::string>{"--reply=" + mode, "--file=" + reply.string()});
    ASSERT_TRUE(bus.wait_for_owner(kBusName, std::chrono::seconds(10)));
  }
  // Nothing creates this socket in the scratch directory, so connecting to it fails even though
  // the private bus is running.
  const auto env = mode == "no-bus" ? bus.child_environment({"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                                             (dir.path() / "no-bus").string()})
                                    : bus.child_environment();

  const auto started = std::chrono::steady_clock::now();
  const CapturedRun run = run_exporter(env);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.started) << run.error;
  // A missing service gives the same message and status, so only the elapsed time shows that the
  // exporter really waited for an answer.
  if (mode == "silent") {
    // The exporter's own 3 s time-out ends the wait, well before the bus
    // library's default of 25 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
  }
  ASSERT_TRUE(run.exited) << "signal " << run.term_signal;
  switch (c.expect) {
    case Expect::Printed:
      EXPECT_EQ(run.out, c.printed + "\n");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
      break;
    // Both failures leave standard output empty and exit with 1; only the message tells them
    // apart.
    case Expect::NoSession:
    case Expect::Invalid:
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.expect == Expect::NoSession ? kNoSession : kInvalid);
      EXPECT_EQ(run.exit_status, 1);
      break;
  }
}

// Limits are tested on both sides where possible: 131072 bytes and 128 levels print, 131073 and
// 129 do not. The 128-level case prints without "metrics", so depth is judged on the input, before
// unwanted keys are dropped. In the sanitising case 1.2345 becomes 1.234, and a measurement with
// nothing acceptable stays as {} instead of disappearing.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExporterTest,
    testing::Values(
        ExporterCase{"daemon_report_printed_as_received", "text", daemon_report(), Expect::Printed,
                     daemon_report()},
        ExporterCase{"empty_log", "text", kEmptyReport, Expect::Printed, kEmptyReport},
        ExporterCase{"out_of_schema_values_sanitised", "text",
                     R"({"version":"9.9","schema_version":1,"measurements":[
                         {"audio_ms":1.2345,"text":"private words","threads":0,"load_ms":-3,
                          "metrics":{"decode_ms":5},"kind":"final","backend":"CPU"},
                         {"transcript":"x"}]})",
                     Expect::Printed,
                     "{\n  \"measurements\": [\n    {\n      \"audio_ms\": 1.234,\n"
                     "      \"kind\": \"final\"\n    },\n    {}\n  ],\n"
                     "  \"schema_version\": 1\n}"},
        ExporterCase{"extra_reply_values_after_the_text", "text-int", kEmptyReport, Expect::Printed,
                     kEmptyReport},
        ExporterCase{"exactly_131072_bytes", "text", padded(kEmptyReport, 131072), Expect::Printed,
                     kEmptyReport},
        ExporterCase{"reply_of_type_i", "int", "", Expect::Invalid, ""},
        ExporterCase{"empty_tuple", "empty", "", Expect::Invalid, ""},
        ExporterCase{"131073_bytes", "text", padded(kEmptyReport, 131073), Expect::Invalid, ""},
        ExporterCase{"trailing_garbage", "text", kEmptyReport + "\n}", Expect::Invalid, ""},
        ExporterCase{"nesting_129_deep", "text", nested_report(129), Expect::Invalid, ""},
        ExporterCase{"nesting_128_deep", "text", nested_report(128), Expect::Printed,
                     "{\n  \"measurements\": [\n    {\n      \"kind\": \"final\"\n    }\n  ],\n"
                     "  \"schema_version\": 1\n}"},
        ExporterCase{"101_measurements", "text", with_measurements(101), Expect::Invalid, ""},
        ExporterCase{"schema_version_float", "text", R"({"schema_version":1.0,"measurements":[]})",
                     Expect::Invalid, ""},
        ExporterCase{"schema_version_string", "text", R"({"schema_version":"1","measurements":[]})",
                     Expect::Invalid, ""},
        ExporterCase{"measurement_null", "text", R"({"schema_version":1,"measurements":[null]})",
                     Expect::Invalid, ""},
        ExporterCase{"method_error", "error", "", Expect::NoSession, ""},
        ExporterCase{"no_service_on_bus", "none", "", Expect::NoSession, ""},
        ExporterCase{"no_session_bus", "no-bus", "", Expect::NoSession, ""},
        ExporterCase{"service_never_replies", "silent", "", Expect::NoSession, ""}),
    [](const testing::TestParamInfo<ExporterCase>& info) { return std::string(info.param.name); });

// An activation file that would start the stand-in is on the bus; the exporter
// must not cause it to run. Starting it on purpose afterwards proves the file
// works, so the first half is not passing by accident.
TEST(ExporterActivationTest, NeverStartsTheServiceByActivation) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path services = dir.path() / "services";
  fs::create_directories(services);
  const fs::path reply = dir.path() / "reply";
  const fs::path marker = dir.path() / "activated";
  write_file(reply, kEmptyReport);
  // The name here must equal kBusName, which StartServiceByName uses below. The Exec paths are
  // unquoted, so they must not contain spaces.
  write_file(services / "com.brenvik.Vocette.service",
             std::string("[D-BUS Service]\nName=com.brenvik.Vocette\nExec=") + STAND_IN_PATH +
                 " --reply=text --file=" + reply.string() + " --marker=" + marker.string() + "\n");

  PrivateBus bus({services});
  ASSERT_TRUE(bus.up()) << bus.error();

  const CapturedRun run = run_exporter(bus.child_environment());
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kNoSession);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(bus.has_owner(kBusName));

  std::string error;
  auto connection = bus.connect(&error);
  ASSERT_TRUE(connection) << error;
  GErrorSlot call_error;
  GVariantPtr started(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", kBusName, 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, call_error.out()));
  ASSERT_TRUE(started) << call_error.message();
  EXPECT_TRUE(fs::exists(marker));

  // The activated stand-in answers, and the exporter now prints its report.
  const CapturedRun second = run_exporter(bus.child_environment());
  EXPECT_EQ(second.out, kEmptyReport + "\n");
  EXPECT_EQ(second.exit_status, 0);
  // No StandIn object holds the activated process; it exits when its bus connection closes as the
  // private bus goes away.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

// A failed write of the report is an error, not a silent success.
TEST(ExporterOutputTest, WriteFailureIsNonZeroExit) {
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << bus.error();
  ScratchDir dir;
  const fs::path reply = dir.path() / "reply";
  write_file(reply, kEmptyReport);
  StandIn stand_in(bus, {"--reply=text", "--file=" + reply.string()});
  ASSERT_TRUE(bus.wait_for_owner(kBusName, std::chrono::seconds(10)));

  // Opening /dev/full succeeds but writes to it fail as if the disk were full, so the report is
  // valid and only the output step fails.
  const CapturedRun run = run_exporter(bus.child_environment(), "/dev/full");
  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("cannot write the report"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vocette
