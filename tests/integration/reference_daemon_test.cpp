// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped reference worker behind the daemon of an installed prefix, with a headless
// PipeWire microphone. It needs that prefix (VOCETTE_REFERENCE_PREFIX), which the package
// check hands it (tests/package/package_test.sh); without one it skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "daemon_sandbox.h"
#include "run_tool.h"
#include "sandbox_fixture.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using test::DaemonSandboxOptions;

// The shipped reference worker behind the service, "go forward ten meters" said at the
// press: on a cold service (no tuning cached, so the quick calibration runs first) and on
// a warm one, every round a fresh daemon that loads its model again.
TEST(ReferenceDaemonTest, HearsWhatIsSaidAtThePressColdAndWarm) {
  const char* named = std::getenv("VOCETTE_REFERENCE_PREFIX");
  const std::filesystem::path prefix = named && *named ? named : VOCETTE_REFERENCE_PREFIX;
  const std::filesystem::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";
  if (prefix.empty() ||
      !std::filesystem::exists(prefix / "share/brenvik-whisper-framework/models/ggml-base.bin"))
    GTEST_SKIP() << "needs a prefix with the reference worker installed: configure with "
                    "-DVOCETTE_REFERENCE_PREFIX=<prefix> or set VOCETTE_REFERENCE_PREFIX";
  if (!std::filesystem::exists(recording))
    GTEST_SKIP() << "needs the pocketsphinx-testdata package";
  DaemonSandboxOptions options;
  options.prefix = prefix;
  options.pipewire = true;
  options.user_model = false;
  std::string skip_reason;
  auto box = test::make_test_sandbox(options, skip_reason);
  if (!box && !skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_TRUE(box);
  for (auto [key, value] : {std::pair{"audio-cues", "false"},
                            {"recognition-backend", "'auto'"},
                            {"recognition-threads", "uint32 0"}})
    ASSERT_TRUE(box->set(key, value));
  const auto wav = box->root() / "goforward.wav";
  ASSERT_TRUE(test::run_tool({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e",
                              "signed-integer", "-L", recording.string(), wav.string(), "pad", "0",
                              "1.5"}));
  auto connected = box->connect(true);
  ASSERT_TRUE(connected) << connected.error();
  auto& shell = *connected;

  for (const bool cold : {true, false}) {
    for (const auto after : {0ms, 300ms, 1000ms}) {
      SCOPED_TRACE(std::string(cold ? "cold, " : "warm, ") + std::to_string(after.count()) +
                   " ms after Start");
      if (cold) std::filesystem::remove_all(box->root() / "cache/brenvik-whisper");
      auto pid = box->start_and_wait();
      ASSERT_TRUE(pid) << pid.error();
      shell->clear_signals();
      ASSERT_TRUE(shell->call("Start").ok());
      shell->pump_for(after);
      auto player = box->pipewire()->start_playing(wav);
      ASSERT_TRUE(player) << player.error();
      ASSERT_TRUE(shell->wait_for_signal("Transcript", {}, 120s))
          << testing::PrintToString(shell->seen());
      shell->pump_for(1s);
      const auto transcripts = shell->seen("Transcript");
      ASSERT_EQ(transcripts.size(), 1u) << testing::PrintToString(transcripts);
      std::string text = transcripts[0].substr(0, transcripts[0].rfind('|'));
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The worker is no accurate recogniser, but the first words are there only when the
      // start of the recording is.
      EXPECT_TRUE(text.starts_with("go forward")) << transcripts[0];
      const auto states = shell->seen("StateChanged");
      EXPECT_EQ(
          std::find(states.begin(), states.end(), "calibrating/countdown:quick:10") != states.end(),
          cold)
          << testing::PrintToString(states);
      std::cout << "[ figures  ] " << (cold ? "cold" : "warm") << ", speech " << after.count()
                << " ms after Start: heard \"" << text << "\"" << std::endl;
      ASSERT_TRUE(shell->call("Quit").ok());
      auto ended = box->wait_for_exit(*pid, 60s);
      ASSERT_TRUE(ended && ended->exited && ended->status == 0)
          << "the daemon did not end in order";
    }
  }
}

}  // namespace
}  // namespace vocette
