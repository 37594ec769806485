// SPDX-License-Identifier: GPL-3.0-or-later
// The runtime's event channel: order, the main-context receiver, closing, and sends
// that find the receiver gone.
#include "runtime/event_channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "process_probe.h"
#include "raii.h"
#include "wait_until.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;

TEST(EventChannel, SourceHandsEveryEventOverInOrderAndEndsWhenTheSendersAreGone) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  // A context of its own keeps sources attached elsewhere out of the loop below, which blocks in
  // each iteration until something is ready.
  GMainContextPtr context(g_main_context_new());
  auto [sender, receiver] = make_event_channel();

  std::vector<std::vector<double>> seen(kSenders);
  bool closed = false;
  // The first callback gets each event, the second runs once the channel has closed. Both run
  // inside g_main_context_iteration on this thread, so seen and closed need no lock.
  receiver.attach(
      [&](RuntimeEvent event) {
        auto* result = event.get_if<RuntimeEvent::Result>();
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(closed);
        seen[result->generation].push_back(double(result->sequence));
      },
      [&] { closed = true; }, context.get());

  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
      // Each thread owns a copy of the sender, and the channel stays open as long as one copy
      // lives.
      threads.emplace_back([s = sender, t] {
        for (int i = 0; i < kEach; ++i)
          s.send(
              RuntimeEvent::Result{{}, {}, Generation(t), std::uint64_t(i), 0, false, false, {}});
      });
    }
    for (auto& th : threads) th.join();
    // Moves the last sender into a local that dies with this block. Otherwise it would live until
    // the test ends and the loop below would never see closed.
    auto gone = std::move(sender);
  }
  while (!closed) g_main_context_iteration(context.get(), TRUE);

  // Order is checked per sender, because nothing fixes how the four threads interleave.
  for (int t = 0; t < kSenders; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
  EXPECT_TRUE(receiver.closed());
}

TEST(EventChannel, ReceiveWaitsAtMostItsTimeOutAndKeepsOrder) {
  auto [sender, receiver] = make_event_channel();
  EXPECT_FALSE(receiver.receive(10ms).has_value());
  // Joining first means both events are already queued when the receiver asks for them.
  std::thread([s = sender] {
    s.send(RuntimeEvent::ModelLoading{1});
    s.send(RuntimeEvent::SegmentQueued{1});
  }).join();
  auto first = receiver.receive(1s);
  auto second = receiver.receive(1s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->is<RuntimeEvent::ModelLoading>());
  EXPECT_TRUE(second->is<RuntimeEvent::SegmentQueued>());
  // The thread's copy is gone, but the original sender still keeps the channel open.
  EXPECT_FALSE(receiver.closed());
}

// A detector travelling in a dropped event must not leave its worker behind.
TEST(EventChannel, SendAfterTheReceiverIsGoneDropsTheEventAndStopsItsWorker) {
  test::WorkerSandbox sandbox;
  const std::string model = sandbox.control("");
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "event waiting when the receiver goes" : "event sent afterwards");
    auto started = start_speech_detector(TEST_WORKER_PATH, model, CancelFlag{});
    ASSERT_TRUE(started.has_value());
    // The pid is read now because the detector is moved into the event below.
    const pid_t pid = started->detector.worker_pid();
    auto [sender, receiver] = make_event_channel();
    // The optional lets the receiver be destroyed in mid-scope by reset.
    std::optional<EventReceiver> alive(std::move(receiver));
    if (waiting) {
      sender.send(RuntimeEvent::CaptureReady{std::move(started->detector), 1});
      alive.reset();
    } else {
      alive.reset();
      sender.send(RuntimeEvent::CaptureReady{std::move(started->detector), 1});
    }
    // There is no waiting here, so the worker must be gone by the time reset or send returns.
    EXPECT_FALSE(test::process_exists(pid));
  }
}

}  // namespace
}  // namespace vocette
