// SPDX-License-Identifier: GPL-3.0-or-later
// The programs' command lines: help and version on standard output with status 0, a
// wrong command line as a reason and the usage line on standard error with status 2.
// Nothing here touches a bus, except the exporter run without arguments, which must
// still do exactly its one job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_run.h"
#include "version.h"

namespace vocette {
namespace {

const std::string kDictate = DICTATE_PATH;
const std::string kDiagnostics = DIAGNOSTICS_PATH;
const std::string kDaemon = DAEMON_PATH;

const std::string kDictateUsage = "Usage: vocette-dictate [--bus ADDRESS] [--help] [--version]\n";
const std::string kDiagnosticsUsage = "Usage: vocette-diagnostics [--help] [--version]\n";

TEST(CommandLine, HelpVersionAndWrongArgumentsAnswerAsDocumented) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out_starts;  // the whole of standard output when `out_exact`
    bool out_exact;
    std::string err;  // the whole of standard error
  };
  const std::string version = kVersion;
  const Case cases[] = {
      {{kDictate, "--help"}, 0, kDictateUsage + "\nDictates once", false, ""},
      {{kDictate, "--version"}, 0, "vocette-dictate " + version + "\n", true, ""},
      {{kDictate, "--verbose"},
       2,
       "",
       true,
       "vocette-dictate: unknown argument \"--verbose\".\n" + kDictateUsage},
      {{kDictate, "--bus"},
       2,
       "",
       true,
       "vocette-dictate: --bus needs a bus address.\n" + kDictateUsage},
      {{kDiagnostics, "--help"},
       0,
       kDiagnosticsUsage + "\nPrints the diagnostic report",
       false,
       ""},
      {{kDiagnostics, "-h"}, 0, kDiagnosticsUsage, false, ""},
      {{kDiagnostics, "--version"}, 0, "vocette-diagnostics " + version + "\n", true, ""},
      {{kDiagnostics, "report.json"},
       2,
       "",
       true,
       "vocette-diagnostics: unknown argument \"report.json\".\n" + kDiagnosticsUsage},
      // Without arguments it exports as before: here there is no service to ask.
      {{kDiagnostics},
       1,
       "",
       true,
       "No compatible running voice session. Start dictation, then export before closing it.\n"},
      {{kDaemon, "--version"}, 0, "vocette-daemon " + version + "\n", true, ""},
  };
  // No bus anywhere: a program that wrongly went on would fail visibly, not hang.
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a.substr(a.rfind('/') + 1) + " ";
    SCOPED_TRACE(line);
    const auto run = test::run_captured(c.argv, env);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    if (c.out_exact)
      EXPECT_EQ(run.out, c.out_starts);
    else
      EXPECT_TRUE(run.out.starts_with(c.out_starts)) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace vocette
