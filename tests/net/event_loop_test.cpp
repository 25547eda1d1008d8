#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/impl/libuv_event_loop.h"
#include "support/fd_count.h"
#include "support/wait_until.h"

using testsupport::CountOpenDescriptors;
using testsupport::WaitUntil;

namespace {

// libuv opens one pipe for the whole process with its first loop; start one
// loop before counting so that only per-loop descriptors are compared.
void WarmUpLoopLibrary() {
  EventLoop warm;
  warm.start();
  warm.stop();
}

// Holds the loop thread inside a posted function until released, so that
// later posts pile up behind it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(EventLoop, RunsPostedWorkOnTheLoopThreadInPostingOrder) {
  EventLoop loop;
  loop.start();
  EXPECT_EQ(loop.state(), EventLoop::Status::Running);
  EXPECT_FALSE(loop.thisIsLoop());

  std::vector<int> order;  // touched only on the loop thread until stop
  std::atomic<int> onLoop{0};
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(loop.moveToThread([&, i] {
      if (loop.thisIsLoop()) ++onLoop;
      order.push_back(i);
    }));
  }
  loop.stop();

  EXPECT_EQ(onLoop.load(), kCount);
  ASSERT_EQ(order.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(loop.state(), EventLoop::Status::Stoped);
  EXPECT_FALSE(loop.thisIsLoop());
}

TEST(EventLoop, WorkPostedByWorkRunsInALaterWakeUpNotNested) {
  EventLoop loop;
  loop.start();
  Gate gate;
  std::vector<std::string> trace;  // loop thread only until stop
  std::atomic<bool> done{false};

  loop.moveToThread([&] { gate.Wait(); });
  gate.WaitEntered();
  // Both queue behind the gate and are taken in one batch.
  loop.moveToThread([&] {
    trace.push_back("first begins");
    loop.moveToThread([&] {
      trace.push_back("posted by first");
      done = true;
    });
    trace.push_back("first ends");
  });
  loop.moveToThread([&] { trace.push_back("queued after first"); });
  gate.Open();

  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  loop.stop();
  const std::vector<std::string> expected = {"first begins", "first ends", "queued after first", "posted by first"};
  EXPECT_EQ(trace, expected);
}

TEST(EventLoop, PostsFromSeveralThreadsEachRunExactlyOnceInPerThreadOrder) {
  EventLoop loop;
  loop.start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // loop thread only until stop
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        loop.moveToThread([&, t, i] {
          if (++concurrent != 1) overlapped = true;
          seen[t].push_back(i);
          --concurrent;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  loop.stop();  // work posted before stop runs first

  EXPECT_FALSE(overlapped.load());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(EventLoop, WorkPostedAfterStopIsDroppedAndNeverRuns) {
  EventLoop loop;
  loop.start();
  loop.stop();

  std::atomic<bool> ran{false};
  auto captured = std::make_shared<int>(7);
  EXPECT_FALSE(loop.moveToThread([&ran, captured] { ran = true; }));
  // Dropped, not kept for later: what it captured is released already.
  EXPECT_EQ(captured.use_count(), 1);

  // Not run by a later start either.
  loop.start();
  std::atomic<bool> marker{false};
  ASSERT_TRUE(loop.moveToThread([&] { marker = true; }));
  ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));
  loop.stop();
  EXPECT_FALSE(ran.load());
}

TEST(EventLoop, AnExceptionFromPostedWorkDoesNotStopTheRest) {
  EventLoop loop;
  loop.start();
  std::atomic<bool> after{false};
  loop.moveToThread([] { throw std::runtime_error("boom"); });
  loop.moveToThread([&] { after = true; });
  EXPECT_TRUE(WaitUntil([&] { return after.load(); }));
  loop.stop();
}

TEST(EventLoop, AWriteToABrokenPipeOnTheLoopThreadIsAnErrorNotADeadlySignal) {
  // The process keeps the default action for SIGPIPE (which ends it); socket
  // work on the loop thread must get EPIPE instead.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EventLoop loop;
  loop.start();
  std::atomic<int> result{0};
  std::atomic<int> error{0};
  ASSERT_TRUE(loop.moveToThread([&] {
    const ssize_t n = write(fds[1], "x", 1);
    error = errno;
    result = static_cast<int>(n);
  }));
  loop.stop();
  close(fds[1]);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), EPIPE);
}

TEST(EventLoop, RepeatedStartAndStopLeaksNoDescriptors) {
  WarmUpLoopLibrary();
  const int before = CountOpenDescriptors();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 100; ++round) {
    EventLoop loop;
    loop.start();
    std::atomic<bool> ran{false};
    loop.moveToThread([&] { ran = true; });
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
    loop.stop();
    loop.start();  // the same object again
    loop.stop();
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST(EventLoop, DestroyingARunningLoopStopsItsThread) {
  WarmUpLoopLibrary();
  const int before = CountOpenDescriptors();
  {
    EventLoop loop;
    loop.start();
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
