/*
 * Checks ThreadTimerImpl, a timer that calls a callback repeatedly on its own thread with an
 * interval in milliseconds. The tests cover timing, restarts from inside the callback, concurrent
 * Start and Stop, exceptions and destruction. Ticks is shared with callbacks to record how many
 * calls ran, on which threads, and the most that ran at the same moment. This lets a test tell one
 * timer thread whose calls never overlap apart from a restart that started a second thread. Most
 * tests start the timer, wait with WaitUntil for some number of ticks, and stop it before
 * checking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "tools/impl/stl_threadtimer_impl.h"

using testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// What a callback saw: how often it ran, on which threads, and whether two
// calls ever overlapped.
struct Ticks {
  // Atomics, because the timer thread writes them while the test thread polls them.
  std::atomic<int> count{0};
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;

  void Tick() {
    // The number of calls running now, including this one; more than 1 means two callbacks
    // overlapped.
    const int now_inside = inside.fetch_add(1) + 1;
    int seen = max_inside.load();
    // Lock-free maximum: a failed compare_exchange_weak reloads seen, and the loop ends once the
    // stored maximum is at least now_inside.
    while (now_inside > seen && !max_inside.compare_exchange_weak(seen, now_inside)) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The set keeps only distinct ids, so its size is the number of threads the callback ran on.
      threads.insert(std::this_thread::get_id());
    }
    count.fetch_add(1);
    inside.fetch_sub(1);
  }
  size_t ThreadCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
};

TEST(ThreadTimerImplTest, NewTimerHasInterval50AndIsNotRunning) {
  ThreadTimerImpl timer;
  EXPECT_EQ(timer.GetInterval(), 50);
  EXPECT_FALSE(timer.IsRunning());
}

TEST(ThreadTimerImplTest, FiresOnItsIntervalNotAtOnce) {
  std::atomic<int> ticks{0};
  // The first tick's time is published as a raw clock count in an atomic and rebuilt into a
  // time_point after the timer stops.
  std::atomic<Clock::rep> first_tick{0};
  ThreadTimerImpl timer;
  const Clock::time_point started = Clock::now();
  timer.Start(100, [&] {
    if (ticks.fetch_add(1) == 0) first_tick = Clock::now().time_since_epoch().count();
  });
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(timer.GetInterval(), 100);
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }));
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  const Clock::time_point first{Clock::duration(first_tick.load())};
  // The first call must come one interval after Start, not at once.
  EXPECT_GE(first - started, std::chrono::milliseconds(100));
}

TEST(ThreadTimerImplTest, IntervalOfZeroOrLessCallsContinuously) {
  for (int interval : {0, -5}) {
    SCOPED_TRACE(interval);
    Ticks ticks;
    ThreadTimerImpl timer;
    timer.Start(interval, [&] { ticks.Tick(); });
    // Both zero and negative intervals must give back-to-back calls; reaching 200 calls is the
    // check.
    EXPECT_TRUE(WaitUntil([&] { return ticks.count.load() >= 200; }));
  }
}

TEST(ThreadTimerImplTest, StopFromItsOwnCallbackEndsTheTicks) {
  std::atomic<int> ticks{0};
  ThreadTimerImpl timer;
  timer.Start(1, [&] {
    // The third tick calls Stop on the timer's own thread.
    if (ticks.fetch_add(1) + 1 == 3) timer.Stop();
  });
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3 && !timer.IsRunning(); }));
  // Joins the thread that stopped itself; no tick can follow after that.
  timer.Stop();
  // Exactly 3: the Stop inside the third tick prevented a fourth.
  EXPECT_EQ(ticks.load(), 3);
}

TEST(ThreadTimerImplTest, StartAfterStopFromCallbackJoinsTheEndedThreadAndRunsAgain) {
  Ticks ticks;
  std::atomic<bool> stop_next{true};
  ThreadTimerImpl timer;
  timer.Start(1, [&] {
    ticks.Tick();
    // exchange lets only the first tick stop the timer.
    if (stop_next.exchange(false)) timer.Stop();
  });
  ASSERT_TRUE(WaitUntil([&] { return ticks.count.load() == 1 && !timer.IsRunning(); }));
  // Start with no arguments reuses the callback set by the earlier Start.
  timer.Start();
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_TRUE(WaitUntil([&] { return ticks.count.load() >= 5; }));
  timer.Stop();
  // A maximum of 1 shows that the ended thread and the new one never ran callbacks at the same
  // time.
  EXPECT_EQ(ticks.max_inside.load(), 1);
}

TEST(ThreadTimerImplTest, StopAndStartFromCallbackKeepsItRunning) {
  Ticks ticks;
  ThreadTimerImpl timer;
  timer.Start(1, [&] {
    ticks.Tick();
    timer.Stop();
    timer.Start();
  });
  EXPECT_TRUE(WaitUntil([&] { return ticks.count.load() >= 5; }));
  EXPECT_TRUE(timer.IsRunning());
  timer.Stop();
  // A single thread id: a restart from inside the callback goes on in the same thread instead of
  // starting another.
  EXPECT_EQ(ticks.ThreadCount(), 1u);
}

TEST(ThreadTimerImplTest, StopAndStartFromTheFirstTickKeepStartingTimersRunning) {
  // With no interval the first tick comes at once, often while the owner's
  // Start is still returning: the restart from the callback must not be lost.
  constexpr int kTimers = 300;
  // 300 fresh timers, to catch the race between the first tick and the owner's Start.
  int stopped = 0;
  for (int i = 0; i < kTimers; ++i) {
    std::atomic<int> ticks{0};
    ThreadTimerImpl timer;
    timer.Start(0, [&] {
      ++ticks;
      timer.Stop();
      timer.Start();
    });
    // Still ticking: IsRunning itself is false for a moment in every tick,
    // between the callback's Stop and Start.
    if (!WaitUntil([&] { return ticks.load() >= 3; }, std::chrono::milliseconds(500))) ++stopped;
    timer.Stop();
  }
  EXPECT_EQ(stopped, 0);
}

TEST(ThreadTimerImplTest, ExceptionFromCallbackIsCaughtAndTicksGoOn) {
  std::atomic<int> ticks{0};
  ThreadTimerImpl timer;
  timer.Start(1, [&] {
    const int n = ticks.fetch_add(1);
    // Alternates a std exception and a thrown int, so both kinds must be caught.
    if (n % 2 == 0) throw std::runtime_error("tick failed");
    throw n;
  });
  EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= 4; }));
  EXPECT_TRUE(timer.IsRunning());
}

TEST(ThreadTimerImplTest, StartOnARunningTimerStartsNoSecondThread) {
  Ticks ticks;
  ThreadTimerImpl timer;
  timer.Start(1, [&] { ticks.Tick(); });
  // Start on a running timer only updates its settings; Start(2) changes the interval in place.
  for (int i = 0; i < 5; ++i) timer.Start();
  timer.Start(2);
  EXPECT_EQ(timer.GetInterval(), 2);
  ASSERT_TRUE(WaitUntil([&] { return ticks.count.load() >= 10; }));
  timer.Stop();
  EXPECT_EQ(ticks.ThreadCount(), 1u);
  // One thread and a maximum of 1: no second timer thread was started.
  EXPECT_EQ(ticks.max_inside.load(), 1);
}

TEST(ThreadTimerImplTest, StartAndStopFromManyThreadsNeverOverlapTicks) {
  Ticks ticks;
  ThreadTimerImpl timer;
  timer.SetCbk([&] { ticks.Tick(); });
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (t % 2 == 0) {
          // Even-numbered threads start and odd-numbered ones stop, 30 times each, interleaved by
          // yield.
          timer.Start(0);
        } else {
          timer.Stop();
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : owners) t.join();
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  // At most 1 rather than exactly 1, because every Start may have been stopped before any call
  // ran.
  EXPECT_LE(ticks.max_inside.load(), 1);
}

TEST(ThreadTimerImplTest, StopWhileCallbackRunsReturnsAfterItAndNoTickFollows) {
  std::atomic<bool> release{false};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_done{false};
  std::atomic<int> ticks{0};
  ThreadTimerImpl timer;
  timer.Start(1, [&] {
    ticks.fetch_add(1);
    in_callback = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    callback_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return in_callback.load(); }));
  std::atomic<bool> done_when_stop_returned{false};
  std::thread stopper([&] {
    // Stop runs on another thread while the callback is blocked, and must wait for that callback
    // to end.
    timer.Stop();
    done_when_stop_returned = callback_done.load();
  });
  // IsRunning turns false while the callback is still held, before Stop returns.
  ASSERT_TRUE(WaitUntil([&] { return !timer.IsRunning(); }));
  release = true;
  stopper.join();
  EXPECT_TRUE(done_when_stop_returned.load());
  // One tick: none started between the release and the return of Stop.
  EXPECT_EQ(ticks.load(), 1);
}

TEST(ThreadTimerImplTest, StopOnAStoppedTimerDoesNothing) {
  ThreadTimerImpl timer;
  timer.Stop();
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  timer.Start(5);  // no callback: runs and calls nothing
  EXPECT_TRUE(timer.IsRunning());
  timer.Stop();
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
}

TEST(ThreadTimerImplTest, SetCbkIsRefusedWhileRunningAndKeptAcrossRestarts) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  ThreadTimerImpl timer;
  timer.Start(1, [&] { first.fetch_add(1); });
  // Set while the timer runs, so it must be ignored; second stays 0 both then and after the
  // restart.
  timer.SetCbk([&] { second.fetch_add(1); });
  ASSERT_TRUE(WaitUntil([&] { return first.load() >= 2; }));
  timer.Stop();
  EXPECT_EQ(second.load(), 0);
  timer.Start();
  ASSERT_TRUE(WaitUntil([&] { return first.load() >= 4; }));
  timer.Stop();
  EXPECT_EQ(second.load(), 0);
}

TEST(ThreadTimerImplTest, DestroyingARunningTimerStopsIt) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto timer = std::make_unique<ThreadTimerImpl>();
  timer->Start(1, [ticks] { ticks->fetch_add(1); });
  ASSERT_TRUE(WaitUntil([&] { return ticks->load() >= 2; }));
  // Destroying the timer must stop its thread and release the callback.
  timer.reset();
  // The callback, and with it its copy of `ticks`, is gone with the timer.
  EXPECT_EQ(ticks.use_count(), 1);
  const int after = ticks->load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The count is unchanged after 30 ms, so no tick came after destruction.
  EXPECT_EQ(ticks->load(), after);
}

TEST(ThreadTimerImplTest, DestroyingFromItsOwnCallbackAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As for the pool, threadsafe style runs the statement in a re-executed child, and the sleep
  // keeps it alive until the delete inside the callback aborts with the expected message.
  EXPECT_DEATH(
      {
        auto* timer = new ThreadTimerImpl;
        timer->Start(1, [timer] { delete timer; });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "destroyed from its own callback");
}

}  // namespace
