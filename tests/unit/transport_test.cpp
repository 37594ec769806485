// SPDX-License-Identifier: GPL-3.0-or-later
// The worker transport against real child processes (the scriptable test worker).
#include "worker_client/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "process_probe.h"
#include "worker_sandbox.h"

namespace vocette {
namespace {

using namespace std::chrono_literals;
using Kind = WorkerError::Kind;

constexpr const char* kWorker = TEST_WORKER_PATH;

// Zero-filled payload behind its four-byte length, so frame_of(16) yields 20 bytes on the wire.
std::vector<std::uint8_t> frame_of(std::size_t payload_bytes) {
  std::vector<std::uint8_t> payload(payload_bytes, 0);
  return frame_request(payload);
}

class TransportTest : public ::testing::Test {
 protected:
  // A write to a pipe whose reader has exited raises SIGPIPE, which would end the whole test
  // binary. Ignored, it turns into a write error that exchange can report, as the rows with
  // exiting workers need.
  void SetUp() override { ignore_sigpipe(); }
  // Runs after the test body has returned, so worker handles local to the test are already
  // dropped. Whatever the snapshot still finds was left behind.
  void TearDown() override { EXPECT_EQ(before_.leaks(), ""); }

  WorkerProcess spawn(const std::string& control_text, WorkerDuration limit = 30s) {
    auto w = spawn_worker(kWorker, {sandbox_.control(control_text), "en", "1", "cpu", "5"}, limit);
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  // Spawned and past its ready line.
  WorkerProcess ready(const std::string& control_text, WorkerDuration limit = 30s) {
    auto w = spawn(control_text, limit);
    // No request goes with this exchange: the worker speaks first, so it just waits for the ready
    // line. Tests that count "request" events rely on start-up adding none.
    auto line = exchange(w, {}, cancel_);
    EXPECT_TRUE(line.has_value());
    if (line) {
      EXPECT_EQ((*line)["status"], "ready");
    }
    return w;
  }

  // Members are constructed in this order, so the snapshot is taken before the sandbox, the flag
  // and any worker exist.
  test::ResourceSnapshot before_;
  test::WorkerSandbox sandbox_;
  // Copies of a flag share one state, which is why the tests can hand a copy to a cancelling
  // thread and set it there.
  CancelFlag cancel_;
};

TEST_F(TransportTest, FrameIsLittleEndianLengthThenPayload) {
  // The three low bytes of the length differ, so any mix-up in byte order shows: 0x010203 must go
  // out as 03 02 01 00.
  std::vector<std::uint8_t> payload(0x010203, 7);
  auto f = frame_request(payload);
  ASSERT_EQ(f.size(), payload.size() + 4);
  EXPECT_EQ(f[0], 0x03);
  EXPECT_EQ(f[1], 0x02);
  EXPECT_EQ(f[2], 0x01);
  EXPECT_EQ(f[3], 0x00);
  EXPECT_EQ(f[4], 7);
  EXPECT_EQ(frame_request({}).size(), 4u);
  // Both sides take the layout from one header; these bytes are what the protocol is.
  EXPECT_EQ(decode_request_header({0x03, 0x02, 0x01, 0x00}), 0x010203u);
  // With the top bit set, the length must still decode as the unsigned 2^31 and not turn negative
  // on the way.
  EXPECT_EQ(decode_request_header({0x00, 0x00, 0x00, 0x80}), 0x80000000u);
  EXPECT_EQ(kSpeechFrameBytes, 1024u);
}

TEST_F(TransportTest, WorkersThatCannotStartAreUnavailable) {
  const std::string not_executable = sandbox_.write("plain", "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  // No such file, no execute permission, a directory, a relative path and an empty one. Each must
  // fail in spawn_worker itself, not later in the first exchange, and with the same error.
  for (const std::string& path :
       {std::string("/nonexistent/worker"), not_executable, sandbox_.dir().string(),
        std::string("relative/worker"), std::string()}) {
    auto w = spawn_worker(path, {}, 1s);
    ASSERT_FALSE(w.has_value()) << path;
    EXPECT_EQ(w.error(), WorkerError::unavailable()) << path;
    EXPECT_EQ(w.error().text(), "The recognition worker could not be started");
  }
}

TEST_F(TransportTest, ErrorTexts) {
  EXPECT_EQ(WorkerError::cancelled().text(), "Speech recognition cancelled");
  EXPECT_EQ(WorkerError::timed_out().text(), "Speech recognition timed out");
  EXPECT_EQ(WorkerError::failed("x y").text(), "x y");
}

TEST_F(TransportTest, ChildGetsArgumentsVerbatimNullStderrAndNoOtherDescriptors) {
  const std::string argv_file = (sandbox_.dir() / "argv").string();
  const std::string model = sandbox_.write("m", "argv-file " + argv_file + "\n");
  // A shell in between would expand $HOME and the star, split at the semicolon and drop the empty
  // argument.
  auto w = spawn_worker(kWorker, {model, "a b; echo $HOME", "", "*"}, 5s);
  ASSERT_TRUE(w.has_value());
  // Once the first line has arrived the child is past its exec, so its descriptors are the
  // worker's own and no longer those of the forked test process.
  ASSERT_TRUE(exchange(*w, {}, cancel_).has_value());

  const std::string proc = "/proc/" + std::to_string(w->pid()) + "/fd";
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/2"), "/dev/null");
  int fds = 0;
  for (const auto& e : std::filesystem::directory_iterator(proc)) {
    (void)e;
    ++fds;
  }
  // Standard input, output and error, nothing else. The descriptor that lists the directory
  // belongs to the test process and is not counted.
  EXPECT_EQ(fds, 3);

  std::ifstream in(argv_file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            std::string("[\"") + kWorker + "\",\"" + model + R"(","a b; echo $HOME","","*"])");
}

TEST_F(TransportTest, WorksWhenOurStandardStreamsAreClosed) {
  // New descriptors take the lowest free number, so with 0 and 1 closed the worker's pipes can
  // land on exactly the numbers the child needs for its standard streams.
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  // Only recorded here and checked once the streams are back, because a failure printed now would
  // go to whatever has taken descriptor 1.
  std::optional<std::string> status;
  {
    // The handle lives in this inner scope so that it is gone before dup2 restores the streams.
    // Descriptors 0 and 1 may be its own pipe ends, which dup2 would close under it.
    auto w = spawn_worker(kWorker, {sandbox_.control("text ok\n"), "en", "1", "cpu", "5"}, 30s);
    if (w && exchange(*w, {}, cancel_)) {
      auto r = exchange(*w, frame_of(16), cancel_);
      if (r) status = (*r)["text"];
    }
  }
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  EXPECT_EQ(status, "ok");
}

struct FailureRow {
  const char* name;
  std::string control;  // what the worker does with its first request
  // 16 bytes fit in the pipe at once. 1'920'000 exceed its usual 64 KiB, so the write stalls until
  // the worker reads.
  std::size_t payload;
  std::optional<WorkerError> error;  // nullopt: an object comes back
  // Whether the same worker may serve another request. When false, the child must also have been
  // reaped.
  bool alive_after;
};

TEST_F(TransportTest, FailureTable) {
  // An answer that breaks the protocol costs the worker its life, since the stream can no longer
  // be relied on to be in step, while a well-formed object keeps it. The size limit is tested on
  // both sides: 1048576 passes and 1048577 does not. Rows with a NUL give std::string an explicit
  // length, such as 9 for the NUL, "garbage" and the newline, because a plain literal would end at
  // the NUL.
  const FailureRow rows[] = {
      {"not json", "[request]\nwrite {\"status\":\n", 16,
       WorkerError::failed(kWorkerInvalidResponse), false},
      {"array", "[request]\nwrite [1,2]\n", 16, WorkerError::failed(kWorkerInvalidResponse), false},
      {"metrics a number", "[request]\nwrite {\"status\":\"success\",\"metrics\":3}\n", 16,
       WorkerError::failed(kWorkerInvalidResponse), false},
      {"trailing garbage", "[request]\nwrite {} x\n", 16,
       WorkerError::failed(kWorkerInvalidResponse), false},
      {"too deep", "[request]\nwrite " + std::string(129, '[') + std::string(129, ']') + "\n", 16,
       WorkerError::failed(kWorkerInvalidResponse), false},
      {"exits without answer", "[request]\nexit 0\n", 16, WorkerError::failed(kWorkerExited),
       false},
      {"closes stdout", "[request]\nclose-stdout\nhang\n", 16, WorkerError::failed(kWorkerExited),
       false},
      {"exits before reading", "[start]\nready\nexit 3\n", 1'920'000,
       WorkerError::failed(kWorkerExited), false},
      {"line over 1 MiB", "[request]\nwrite-big 1100000\nhang\n", 16,
       WorkerError::failed(kWorkerResponseTooLarge), false},
      {"line of exactly 1 MiB", "[request]\nwrite-big 1048576\n", 16, std::nullopt, true},
      {"line one byte over 1 MiB", "[request]\nwrite-big 1048577\nhang\n", 16,
       WorkerError::failed(kWorkerResponseTooLarge), false},
      {"no answer in time", "[request]\nhang\n", 16, WorkerError::timed_out(), false},
      {"empty object", "[request]\nwrite {}\n", 16, std::nullopt, true},
      {"carriage return before LF", "[request]\nwrite {\"status\":\"success\"}\r\n", 16,
       std::nullopt, true},
      {"metrics an object", "[request]\nwrite {\"metrics\":{}}\n", 16, std::nullopt, true},
      {"NUL after the object",
       "[request]\nwrite {\"status\":\"success\",\"text\":\"hi\"}" + std::string("\0garbage\n", 9),
       16, WorkerError::failed(kWorkerInvalidResponse), false},
      {"NUL before the LF", "[request]\nwrite {\"status\":\"success\"}" + std::string("\0\n", 2),
       16, WorkerError::failed(kWorkerInvalidResponse), false},
      // Answers while the request is still being written (the worker reads nothing while
      // it sleeps, so the pipe fills well before 1.9 MB): the rest of the request would
      // misframe the next one, whatever the answer says.
      {"success before the request is read",
       "[start]\nready\nsleep 300\nwrite {\"status\":\"success\",\"text\":\"x\"}\nhang\n",
       1'920'000, WorkerError::failed(kWorkerInvalidResponse), false},
      {"cancelled before the request is read",
       "[start]\nready\nsleep 300\nwrite {\"status\":\"cancelled\"}\nhang\n", 1'920'000,
       WorkerError::failed(kWorkerInvalidResponse), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = ready(row.control, 30s);
    // Shortened only after the ready line, so a slow start does not use up the second. The other
    // rows keep 30 s, so that a busy machine does not turn their error into a timeout.
    if (row.error == WorkerError::timed_out()) w.set_time_limit(1s);
    auto r = exchange(w, frame_of(row.payload), cancel_);
    if (row.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *row.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->is_object());
    }
    EXPECT_EQ(is_running(w), row.alive_after);
    // A worker that is not running must also have been waited for, or it would stay behind as a
    // zombie.
    EXPECT_EQ(w.reaped(), !row.alive_after);
  }
}

TEST_F(TransportTest, TwoLinesInOneBurstAnswerTwoExchanges) {
  auto w = ready("[request]\nwrite {\"n\":1}\nwrite {\"n\":2}\n");
  auto first = exchange(w, frame_of(8), cancel_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["n"], 1);
  // The second line is already buffered: it answers before the new request is written.
  auto second = exchange(w, frame_of(8), cancel_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["n"], 2);
  EXPECT_EQ(sandbox_.count_events("request"), 1);
}

TEST_F(TransportTest, LineWrittenJustBeforeExitIsStillReturned) {
  // The answer and the end of the stream may be seen together. The buffered line has to be handed
  // out first, and the exit reported by the next exchange.
  auto w = ready("[request]\nwrite {\"status\":\"success\"}\nexit 0\n");
  auto r = exchange(w, frame_of(8), cancel_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "success");
  auto next = exchange(w, frame_of(8), cancel_);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), WorkerError::failed(kWorkerExited));
  // A terminated handle stays unusable.
  EXPECT_EQ(exchange(w, frame_of(8), cancel_).error(), WorkerError::failed(kWorkerExited));
}

TEST_F(TransportTest, ZeroTimeLimitTimesOutAtOnce) {
  auto w = ready("");
  // Set after the ready line, which needs real time. The next exchange then starts with its
  // deadline already reached.
  w.set_time_limit(WorkerDuration::zero());
  auto r = exchange(w, frame_of(8), cancel_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WorkerError::timed_out());
  EXPECT_TRUE(w.reaped());
  EXPECT_EQ(sandbox_.count_events("request"), 0);
}

TEST_F(TransportTest, CancelBeforeTheRequestIsWrittenTerminatesWithoutSigusr1) {
  // The worker reads nothing, so a request larger than the pipe cannot be written
  // completely.
  auto w = ready("[start]\nready\nsleep 20000\n");
  // The 100 ms let exchange fill the pipe and block in the middle of the request before the flag
  // is set.
  std::thread canceller([flag = cancel_] {
    std::this_thread::sleep_for(100ms);
    flag.set();
  });
  auto r = exchange(w, frame_of(1'920'000), cancel_);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WorkerError::cancelled());
  EXPECT_TRUE(w.reaped());
  // SIGUSR1 asks a worker to drop a request it holds completely. Here it has part of a frame at
  // most, and the next request would be read as the rest of it, so the worker is ended with
  // SIGTERM instead.
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 0);
  EXPECT_EQ(sandbox_.count_events("sigterm"), 1);
}

TEST_F(TransportTest, CancelDuringTheFirstLineTerminates) {
  auto w = spawn("[start]\nsleep 20000\nready\n");
  // Set before the exchange, so no thread is needed: the wait for a ready line that is 20 s away
  // must end at once.
  cancel_.set();
  auto r = exchange(w, {}, cancel_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WorkerError::cancelled());
  EXPECT_TRUE(w.reaped());
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 0);
}

TEST_F(TransportTest, AcknowledgedCancelKeepsTheWorker) {
  auto w = ready("delay-ms 20000\n");
  // Cancel once the worker holds the whole request, so SIGUSR1 is what stops it.
  std::thread canceller([flag = cancel_, this] {
    sandbox_.wait_for_events("request", 1);
    flag.set();
  });
  auto r = exchange(w, frame_of(64), cancel_);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WorkerError::cancelled());
  EXPECT_TRUE(is_running(w));
  EXPECT_EQ(sandbox_.count_events("sigusr1"), 1);

  // Still usable, and acknowledges again.
  CancelFlag fresh;
  // The new flag is needed because cancel_ stays set and would cancel before the request is
  // written. The event log keeps growing, so this request is the second.
  std::thread again([flag = fresh, this] {
    sandbox_.wait_for_events("request", 2);
    flag.set();
  });
  auto second = exchange(w, frame_of(64), fresh);
  again.join();
  EXPECT_EQ(second.error(), WorkerError::cancelled());
  EXPECT_TRUE(is_running(w));
  EXPECT_EQ(sandbox_.count_events("request"), 2);
}

// A wait on the worker wakes as the flag is set, whenever its watch was made, and a
// watch holds its descriptor only while it lives.
TEST(CancelFlagWatch, ReadableOnceSetAndGoneWithTheWatch) {
  const int fds_before = test::count_open_fds();
  // A zero timeout makes poll report the present state without waiting.
  const auto readable = [](const CancelFlag::Watch& w) {
    pollfd p{w.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  {
    CancelFlag flag;
    CancelFlag::Watch early(flag);
    ASSERT_GE(early.fd(), 0);
    EXPECT_FALSE(readable(early));
    // Setting a copy must wake a watch made from the original.
    CancelFlag copy = flag;
    copy.set();
    EXPECT_TRUE(readable(early));
    // A watch made after the flag was set must be readable immediately, or a wait begun just after
    // a cancel would sleep through it.
    CancelFlag::Watch late(flag);
    EXPECT_TRUE(readable(late));
  }
  EXPECT_EQ(test::count_open_fds(), fds_before);
}

// Once SIGUSR1 has gone out, however the exchange ends it is a cancellation, never a
// worker failure.
TEST_F(TransportTest, UnacknowledgedCancelTerminatesTheWorker) {
  struct Row {
    const char* name;
    const char* control;
    // False for the worker that the signal kills, as it never gets to log it.
    bool logs_sigusr1;
  };
  const Row rows[] = {
      {"ignores SIGUSR1", "sigusr1 ignore\ndelay-ms 20000\n", true},
      {"answers something else",
       "cancel-reply {\"status\":\"success\",\"text\":\"x\"}\ndelay-ms 20000\n", true},
      {"answers with an invalid line", "cancel-reply [1]\ndelay-ms 20000\n", true},
      {"dies of SIGUSR1", "sigusr1 die\ndelay-ms 20000\n", false},
      {"closes stdout on SIGUSR1", "sigusr1 close-stdout\ndelay-ms 20000\n", true},
  };
  // All rows write to the same sandbox log, so the expected counts are running totals and not per
  // row.
  int requests = 0;
  int sigusr1_logged = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One flag per row, since the one set by the row before would cancel before the request is
    // written.
    CancelFlag cancel;
    auto w = ready(row.control);
    // The count goes up here in the test's own thread as the lambda is made, so the third row
    // waits for three logged requests.
    std::thread canceller([cancel, this, n = ++requests] {
      sandbox_.wait_for_events("request", n);
      cancel.set();
    });
    const auto start = MonotonicClock::now();
    auto r = exchange(w, frame_of(64), cancel);
    const auto took = MonotonicClock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WorkerError::cancelled()) << r.error().text();
    EXPECT_TRUE(w.reaped());
    if (row.logs_sigusr1) ++sigusr1_logged;
    EXPECT_EQ(sandbox_.count_events("sigusr1"), sigusr1_logged);
    if (std::string(row.name) == "ignores SIGUSR1") {
      // The worker gets half a second to acknowledge before it is terminated. There is a lower
      // bound only, because the time also includes the wait for the request to arrive.
      EXPECT_GE(took, 500ms);
    }
  }
}

TEST_F(TransportTest, WorkerIgnoringSigtermIsKilledAfterHalfASecond) {
  auto w = ready("ignore-sigterm\n");
  const pid_t pid = w.pid();
  const auto start = MonotonicClock::now();
  terminate(w);
  const auto took = MonotonicClock::now() - start;
  EXPECT_GE(took, 500ms);
  // A loose upper bound that only shows the kill happened, leaving room for a loaded machine.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(w.reaped());
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_EQ(sandbox_.count_events("sigterm"), 1);
}

TEST_F(TransportTest, DroppingOrReassigningAHandleReapsTheChild) {
  pid_t first = -1;
  pid_t second = -1;
  {
    auto a = ready("");
    auto b = ready("");
    first = a.pid();
    second = b.pid();
    a = std::move(b);  // terminates the first child
    EXPECT_FALSE(test::process_exists(first));
    EXPECT_EQ(a.pid(), second);
    // The answer shows that the pipes moved along with the pid.
    auto r = exchange(a, frame_of(16), cancel_);
    EXPECT_TRUE(r.has_value());
  }
  EXPECT_FALSE(test::process_exists(second));
}

TEST_F(TransportTest, IsRunningNoticesAnExitedWorker) {
  auto w = ready("[request]\nexit 0\n");
  EXPECT_TRUE(is_running(w));
  const pid_t pid = w.pid();
  ::kill(pid, SIGKILL);
  // The kill went round the handle and takes effect a little later, so poll for up to 4000 times 5
  // ms, 20 s in all. The is_running call that notices the exit also reaps the child.
  for (int i = 0; i < 4000 && is_running(w); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(is_running(w));
  EXPECT_TRUE(w.reaped());
  auto r = exchange(w, frame_of(16), cancel_);
  EXPECT_EQ(r.error(), WorkerError::failed(kWorkerExited));
}

// Outcomes of the pid-reuse scene, as the exit status of the process that plays it.
enum Scene { kSpared = 0, kDecoyKilled = 1, kNoScene = 77 };

// Opens existing files only and hands over the text in a single write, as the /proc files used
// here expect. An error or a short write returns false, which the callers treat as the scene not
// being possible.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// As under valgrind: no pidfds, so signals fall back to the pid.
bool refuse_pidfds() {
  // The jumps count the instructions to skip. pidfd_open skips two and pidfd_send_signal skips
  // one, both landing on the last line, which fails the call with ENOSYS. Any other call falls
  // through to ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no-new-privileges an unprivileged process may not install a filter, so it comes first.
  // The filter cannot be removed and passes to children, so this must be called only in a process
  // made for the purpose.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Pid 1 of a fresh pid namespace: a worker is reaped by the shutdown path, a decoy is
// given its pid, and the worker's handle then signals and drops.
int play_pid_reuse(const std::string& control) {
  // Before the spawn, so that the handle never gets a pidfd and has only the pid to go by.
  if (!refuse_pidfds()) return kNoScene;
  auto w = spawn_worker(kWorker, {control, "en", "1", "cpu", "5"}, 30s);
  if (!w || !exchange(*w, {}, CancelFlag()).has_value()) return kNoScene;
  const pid_t pid = w->pid();
  // Reaps the worker without going through w, which still remembers the pid. That is the state
  // under test.
  terminate_workers({kWorker});
  // The kernel hands out the number after the last one used: for a worker with pid 2, writing 1
  // makes the next fork return 2.
  if (!write_file("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1))) return kNoScene;
  const pid_t decoy = ::fork();
  if (decoy == 0) {
    ::pause();
    ::_exit(0);
  }
  // Covers a failed fork too. Without the same pid the rest would prove nothing.
  if (decoy != pid) return kNoScene;
  signal_worker(*w, SIGKILL);
  terminate(*w);
  // A signal takes a moment to land: the decoy must still be there a while later.
  bool spared = true;
  // waitpid returns 0 as long as the decoy lives and its pid once it has died. 100 rounds of 2 ms
  // watch it for about 200 ms.
  for (int i = 0; i < 100 && spared; ++i) {
    spared = ::waitpid(decoy, nullptr, WNOHANG) == 0;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
  return spared ? kSpared : kDecoyKilled;
}

// A handle whose child the shutdown path reaped never signals that pid again, though
// without pidfds it would have to go by pid and the pid now belongs to another process.
TEST_F(TransportTest, ReapedChildsPidIsNeverSignalledOnceReused) {
  const std::string control = sandbox_.control("");
  // The namespaces and the filter stay in this child and leave the test process as it was. The
  // fork also has a single thread, which unshare requires for a new user namespace.
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // A user namespace of our own lets us own a pid namespace and choose the next pid.
    const std::string uid = std::to_string(::getuid());
    // Read before unshare, because until the maps are written the new namespace shows the overflow
    // ids instead.
    const std::string gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(kNoScene);
    // An unprivileged process may write gid_map only after setgroups is denied, so the order
    // matters. A map of "0 1000 1" makes root inside stand for user 1000 outside, for that one id.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + gid + " 1"))
      ::_exit(kNoScene);
    // A new pid namespace applies to children, not to the caller of unshare, so it takes this
    // second fork to get its pid 1.
    const pid_t init = ::fork();
    // _exit carries the outcome as the status and skips the test framework's own shutdown in the
    // forked copy.
    if (init == 0) ::_exit(play_pid_reuse(control));
    int status = 0;
    // Anything but a normal exit of pid 1 counts as no scene, so the test is skipped rather than
    // failed.
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(kNoScene);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoScene)
    GTEST_SKIP() << "no user and pid namespaces, seccomp or ns_last_pid here";
  EXPECT_EQ(WEXITSTATUS(status), kSpared) << "the decoy that took the reaped pid was killed";
}

}  // namespace
}  // namespace vocette
