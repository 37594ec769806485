// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vocette {
namespace {

using namespace std::chrono_literals;

// Move-only, like the runtime's jobs that own their audio.
struct Record {
  std::unique_ptr<int> id;
};
Record record(int id) {
  return Record{std::make_unique<int>(id)};
}

using Queue = WorkQueue<Record>;

int job_id(const Queue::PopResult& r) {
  const auto* job = std::get_if<Queue::Job>(&r);
  return job ? *job->job.id : -1;
}
int preview_id(const Queue::PopResult& r) {
  const auto* preview = std::get_if<Queue::Preview>(&r);
  return preview ? *preview->job.id : -1;
}
bool timed_out(const Queue::PopResult& r) {
  return std::holds_alternative<Queue::TimedOut>(r);
}
bool closed(const Queue::PopResult& r) {
  return std::holds_alternative<Queue::Closed>(r);
}

TEST(WorkQueue, KeepsJobOrderAndRefusesBeyondCapacityHandingTheJobBack) {
  Queue queue;
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(queue.push(Queue::Job{record(i)}));

  auto refused = queue.push(Queue::Job{record(9)});
  ASSERT_FALSE(refused);
  const auto* job = std::get_if<Queue::Job>(&refused.error().item);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(*job->job.id, 9);

  for (int i = 1; i <= 8; ++i) EXPECT_EQ(job_id(queue.pop(0s)), i);
  EXPECT_TRUE(timed_out(queue.pop(0s)));
}

TEST(WorkQueue, CapacityIsTheRuntimesChoice) {
  Queue queue(2);
  EXPECT_TRUE(queue.push(Queue::Job{record(1)}));
  EXPECT_TRUE(queue.push(Queue::Job{record(2)}));
  EXPECT_FALSE(queue.push(Queue::Job{record(3)}));
  EXPECT_EQ(job_id(queue.pop(0s)), 1);
  EXPECT_TRUE(queue.push(Queue::Job{record(3)}));
}

TEST(WorkQueue, PreviewIsLatestOnlyAndNeverDelaysAJob) {
  Queue queue;
  // A newer preview replaces the waiting one.
  ASSERT_TRUE(queue.push(Queue::Preview{record(1)}));
  ASSERT_TRUE(queue.push(Queue::Preview{record(2)}));
  EXPECT_EQ(preview_id(queue.pop(0s)), 2);
  EXPECT_TRUE(timed_out(queue.pop(0s)));

  // An accepted job discards the pending preview.
  ASSERT_TRUE(queue.push(Queue::Preview{record(3)}));
  ASSERT_TRUE(queue.push(Queue::Job{record(4)}));
  // While a job waits, previews are refused and handed back.
  auto refused = queue.push(Queue::Preview{record(5)});
  ASSERT_FALSE(refused);
  const auto* preview = std::get_if<Queue::Preview>(&refused.error().item);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(*preview->job.id, 5);

  EXPECT_EQ(job_id(queue.pop(0s)), 4);
  EXPECT_TRUE(timed_out(queue.pop(0s)));
}

TEST(WorkQueue, ClearDropsThePreviewAndOptionallyTheJobs) {
  Queue queue;
  ASSERT_TRUE(queue.push(Queue::Preview{record(1)}));
  queue.clear(/*keep_jobs=*/true);
  EXPECT_TRUE(timed_out(queue.pop(0s)));

  ASSERT_TRUE(queue.push(Queue::Job{record(2)}));
  ASSERT_TRUE(queue.push(Queue::Job{record(3)}));
  queue.clear(/*keep_jobs=*/true);
  EXPECT_EQ(job_id(queue.pop(0s)), 2);
  queue.clear(/*keep_jobs=*/false);
  EXPECT_TRUE(timed_out(queue.pop(0s)));

  // Clearing does not reopen a closed queue.
  ASSERT_TRUE(queue.push(Queue::Close{}));
  queue.clear(false);
  EXPECT_TRUE(closed(queue.pop(0s)));
}

TEST(WorkQueue, ClosedAnswersEveryPopAndLeavesQueuedWorkInPlace) {
  Queue queue;
  ASSERT_TRUE(queue.push(Queue::Job{record(1)}));
  ASSERT_TRUE(queue.push(Queue::Close{}));
  EXPECT_TRUE(closed(queue.pop(0s)));
  EXPECT_TRUE(closed(queue.pop(1s)));

  // Still accepted after closing (ring has room), just never consumed.
  EXPECT_TRUE(queue.push(Queue::Job{record(2)}));
  EXPECT_FALSE(queue.push(Queue::Preview{record(3)}));
  EXPECT_TRUE(queue.push(Queue::Close{}));
  EXPECT_TRUE(closed(queue.pop(0s)));
}

TEST(WorkQueue, PopGivesUpAfterItsTimeout) {
  using std::chrono::nanoseconds;
  for (const nanoseconds timeout : {nanoseconds(0s), nanoseconds(-1s), nanoseconds::min(),
                                    nanoseconds(20ms), nanoseconds(50ms)}) {
    SCOPED_TRACE(timeout.count());
    Queue queue;
    // Closes the queue should pop overstay, so a wait that ignores its
    // timeout fails as Closed instead of hanging the test.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread guard([&] {
      std::unique_lock lock(mutex);
      if (!done_cv.wait_for(lock, 10s, [&] { return done; })) (void)queue.push(Queue::Close{});
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = queue.pop(timeout);
    const auto waited = std::chrono::steady_clock::now() - start;
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_one();
    guard.join();
    EXPECT_TRUE(timed_out(result));
    // Never early; how late depends on the machine's load, so no upper bound.
    EXPECT_GE(waited, std::max(timeout, nanoseconds(0)));
  }
}

TEST(WorkQueue, PushWakesAWaitingPopFromAnotherThread) {
  for (const bool close : {false, true}) {
    Queue queue;
    Queue::PopResult result = Queue::TimedOut{};
    // The longest wait there is must still be woken at once.
    const auto timeout = close ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(30s);
    std::thread consumer([&] { result = queue.pop(timeout); });
    std::this_thread::sleep_for(50ms);  // let it start waiting; not required for correctness
    const auto pushed = std::chrono::steady_clock::now();
    if (close) {
      ASSERT_TRUE(queue.push(Queue::Close{}));
    } else {
      ASSERT_TRUE(queue.push(Queue::Job{record(7)}));
    }
    consumer.join();
    // A pop left unwoken would still find the job, but only when its wait
    // runs out; half of it is far more than any loaded machine needs.
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, 15s);
    if (close) {
      EXPECT_TRUE(closed(result));
    } else {
      EXPECT_EQ(job_id(result), 7);
    }
  }
}

TEST(WorkQueue, ManyItemsCrossThreadsInOrder) {
  Queue queue;
  constexpr int kCount = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      Queue::WorkItem item = Queue::Job{record(i)};
      for (;;) {
        auto pushed = queue.push(std::move(item));
        if (pushed) break;
        item = std::move(pushed.error().item);  // full: retry with the same job
        std::this_thread::yield();
      }
    }
  });
  for (int expected = 0; expected < kCount; ++expected) {
    ASSERT_EQ(job_id(queue.pop(30s)), expected);
  }
  producer.join();
}

// A job record whose moves draw on a budget shared by all its moved-to
// copies; once the budget is spent the next move fails. A stand-in for a
// record that fails while the queue holds its lock.
struct Fragile {
  std::shared_ptr<int> budget = std::make_shared<int>(1000);
  Fragile() = default;
  Fragile(Fragile&& other) : budget(other.budget) {
    if (--*budget < 0) throw std::runtime_error("move failed");
  }
  Fragile& operator=(Fragile&&) = default;
};
using FragileQueue = WorkQueue<Fragile>;

// Pushes an item whose move under the lock fails: handing it to push's
// by-value parameter spends the one move it is allowed.
void push_failing_under_lock(FragileQueue& queue, bool preview) {
  FragileQueue::WorkItem item = preview ? FragileQueue::WorkItem{FragileQueue::Preview{}}
                                        : FragileQueue::WorkItem{FragileQueue::Job{}};
  Fragile& job =
      preview ? std::get<FragileQueue::Preview>(item).job : std::get<FragileQueue::Job>(item).job;
  *job.budget = 1;
  (void)queue.push(std::move(item));
}

class WorkQueueDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WorkQueueDeathTest, FailedPushPoisonsEveryLaterUse) {
  for (const bool preview : {false, true}) {
    FragileQueue queue;
    EXPECT_THROW(push_failing_under_lock(queue, preview), std::runtime_error);
    EXPECT_DEATH((void)queue.push(FragileQueue::Close{}), "work queue poisoned");
    EXPECT_DEATH((void)queue.pop(0s), "work queue poisoned");
    EXPECT_DEATH(queue.clear(true), "work queue poisoned");
  }
}

TEST_F(WorkQueueDeathTest, FailedPopPoisonsEveryLaterUse) {
  FragileQueue queue;
  Fragile job;
  auto budget = job.budget;
  ASSERT_TRUE(queue.push(FragileQueue::Job{std::move(job)}));
  *budget = 0;  // taking it out of the ring fails
  EXPECT_THROW((void)queue.pop(0s), std::runtime_error);
  EXPECT_DEATH((void)queue.pop(1s), "work queue poisoned");
  EXPECT_DEATH((void)queue.push(FragileQueue::Job{}), "work queue poisoned");
}

TEST_F(WorkQueueDeathTest, WaitingPopWakesToFindThePoisonAndDies) {
  EXPECT_DEATH(
      {
        FragileQueue queue;
        std::thread consumer([&] { (void)queue.pop(30s); });
        std::this_thread::sleep_for(50ms);
        try {
          push_failing_under_lock(queue, /*preview=*/true);
        } catch (const std::runtime_error&) {
        }
        consumer.join();
      },
      "work queue poisoned");
}

}  // namespace
}  // namespace vocette
