/*
 * Exercises the thread pools under concurrency: ThreadPoolImpl through MoveToThread, its
 * future-returning template, Resize and its destructor, and ThreadPool through enqueue,
 * set_pool_size and wait_until_nothing_in_flight. Gate is the main tool: tasks block in Wait until
 * the test calls Open, and Waiting counts them. With it a test can keep workers busy, measure how
 * many tasks run at once, and order events around the pool's destructor. Each Gate is declared
 * before its pool so that it outlives the pool's tasks, and each test that uses a gate opens it
 * before the pool is destroyed, since these tests expect destruction to wait for queued tasks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "tools/impl/stl_threadpool_impl.h"
#include "tools/impl/threadpool.h"

using testsupport::WaitUntil;

namespace {

// A gate tasks can wait at until the test opens it; counts who is waiting.
class Gate {
 public:
  // Counts itself as waiting while blocked; the predicate form of wait copes with spurious
  // wakeups, and returns at once if the gate is already open.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  // Open is permanent: later Wait calls pass straight through, so tasks queued after it never
  // block.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // A snapshot taken under the lock; it falls again as released tasks leave Wait.
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Posts `count` tasks that each wait at `gate`, then returns how many of them
// are waiting at once after the workers have had the chance to take them.
template <typename Post>
int ConcurrentTasks(Post post, Gate& gate, int count, int expected) {
  // The tasks hold gate by reference, so the caller must keep it alive until it is opened and the
  // tasks are done.
  for (int i = 0; i < count; ++i) post([&gate] { gate.Wait(); });
  // The result of WaitUntil is ignored; a shortfall shows up in the returned count instead.
  WaitUntil([&] { return gate.Waiting() >= expected; });
  // Give a surplus worker, if there wrongly is one, time to show up too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Example: 5 tasks on 3 workers give 3, while the other 2 stay queued until the gate opens.
  return gate.Waiting();
}

// Waits until the destructor of `pool`, running elsewhere, has begun: from
// then on MoveToThread refuses.
void WaitUntilRefusing(ThreadPoolImpl* pool) {
  // Polls by posting an empty task: accepted ones just run, and the first refusal shows shutdown
  // has begun. An ASSERT inside a void helper only returns from the helper, so the caller carries
  // on.
  ASSERT_TRUE(WaitUntil([pool] { return !pool->MoveToThread([] {}); }));
}

TEST(ThreadPoolImplTest, RunsEveryAcceptedTaskExactlyOnceWithManyProducers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  // One counter per task, so a task run twice or not at all shows in its own slot and not only in
  // a total.
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::atomic<int> refused{0};
  {
    ThreadPoolImpl pool(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int slot = p * kPerProducer + i;
          // slot is captured by value because it changes each iteration; runs is captured by
          // reference because it outlives the pool.
          if (!pool.MoveToThread([&runs, slot] { runs[slot].fetch_add(1); })) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; }));
}

TEST(ThreadPoolImplTest, AcceptsTasksAtOnceOnEveryWorker) {
  Gate gate;  // outlives the pool, whose tasks wait at it
  ThreadPoolImpl pool(3);
  EXPECT_EQ(ConcurrentTasks([&](std::function<void()> f) { return pool.MoveToThread(std::move(f)); }, gate, 5, 3),
            3);
  gate.Open();
}

TEST(ThreadPoolImplTest, RefusesTaskPostedByARunningTaskWhileDestructorWaits) {
  Gate gate;
  std::atomic<int> late_runs{0};
  std::atomic<int> posted_result{-1};
  std::future<int> late_future;
  std::promise<void> template_posted;
  std::future<void> posts_done = template_posted.get_future();
  // Heap-allocated so another thread can delete it while one of its tasks is still running.
  auto* pool = new ThreadPoolImpl(2);
  // This task holds a worker at the gate, and once freed it posts two more tasks while the
  // destructor is already waiting.
  ASSERT_TRUE(pool->MoveToThread([&] {
    gate.Wait();
    posted_result = pool->MoveToThread([&] { late_runs.fetch_add(1); }) ? 1 : 0;
    late_future = pool->MoveToThread<int>([&] {
      late_runs.fetch_add(1);
      return 7;
    });
    template_posted.set_value();
  }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));

  std::thread destroyer([pool] { delete pool; });
  // The gate opens only after refusals have begun, so the two inner posts happen during
  // destruction.
  WaitUntilRefusing(pool);
  gate.Open();
  destroyer.join();

  // The results are read only after the task has signalled that both inner posts have returned.
  posts_done.wait();
  EXPECT_EQ(posted_result.load(), 0);
  EXPECT_EQ(late_runs.load(), 0);
  try {
    // A refused template post must drop its promise unset, so the future reports broken_promise
    // and never runs the task.
    late_future.get();
    ADD_FAILURE() << "a refused task gave a value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPoolImplTest, DestructorReturnsOnlyAfterTheQueuedBacklogRan) {
  constexpr int kBacklog = 2000;
  Gate gate;
  std::atomic<int> ran{0};
  auto* pool = new ThreadPoolImpl(2);
  // Two gated tasks occupy both workers, so the backlog below stays queued.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->MoveToThread([&] {
      gate.Wait();
      ran.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 2; }));
  // Queues 2000 tasks behind them; the final count must be kBacklog + 2 = 2002.
  for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(pool->MoveToThread([&] { ran.fetch_add(1); }));

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&, pool] {
    delete pool;
    destroyed = true;
  });
  // A refusal shows the destructor has started; it must not have returned while the gate is still
  // closed.
  WaitUntilRefusing(pool);
  EXPECT_FALSE(destroyed.load());
  gate.Open();
  destroyer.join();
  EXPECT_EQ(ran.load(), kBacklog + 2);
}

TEST(ThreadPoolImplTest, FullQueueBlocksTheProducerUntilAWorkerTakesATask) {
  Gate gate;
  std::atomic<int> ran{0};
  ThreadPoolImpl pool(1);
  ASSERT_TRUE(pool.MoveToThread([&] { gate.Wait(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));

  // With the single worker held, these 100000 tasks are expected to fit in the queue, so the next
  // post must block.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(pool.MoveToThread([&ran] { ran.fetch_add(1); }));

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(pool.MoveToThread([&ran] { ran.fetch_add(1); }));
    returned = true;
  });
  // No return within 100 ms is taken to mean the producer is blocked on the full queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "the 100001st task did not wait for room";
  gate.Open();
  producer.join();
  // 100000 queued tasks plus the one that waited for room.
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 100001; }));
}

TEST(ThreadPoolImplTest, ThrowingTaskDoesNotStopItsWorker) {
  std::atomic<int> ran{0};
  ThreadPoolImpl pool(1);
  // A std exception and then a thrown int on the single worker; the ordinary task after them must
  // still run.
  ASSERT_TRUE(pool.MoveToThread([] { throw std::runtime_error("task failure"); }));
  ASSERT_TRUE(pool.MoveToThread([] { throw 42; }));
  ASSERT_TRUE(pool.MoveToThread([&] { ran.fetch_add(1); }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
}

TEST(ThreadPoolImplTest, TemplateMoveToThreadGivesTheResultOrABrokenPromise) {
  // Used through the IThreadPool interface to check that the template is callable on it.
  std::unique_ptr<IThreadPool> pool = std::make_unique<ThreadPoolImpl>(2);
  std::future<int> good = pool->MoveToThread<int>([] { return 41 + 1; });
  std::future<int> bad = pool->MoveToThread<int>([]() -> int { throw std::runtime_error("no value"); });
  EXPECT_EQ(good.get(), 42);
  try {
    bad.get();
    ADD_FAILURE() << "a throwing function gave a value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPoolImplTest, ResizeChangesHowManyTasksRunAtOnce) {
  struct Case {
    int start;
    int resize;
    int expected;
  };
  // Each case gives the start size, the resize value and the expected concurrency; sizes of 0 or
  // below must leave one worker. expected + 2 tasks are posted so that a surplus worker would
  // show.
  const Case cases[] = {{2, 4, 4}, {4, 2, 2}, {3, 0, 1}, {3, -5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.resize);
    Gate gate;
    ThreadPoolImpl pool(c.start);
    pool.Resize(c.resize);
    EXPECT_EQ(ConcurrentTasks([&](std::function<void()> f) { return pool.MoveToThread(std::move(f)); }, gate,
                              c.expected + 2, c.expected),
              c.expected);
    gate.Open();
  }
}

TEST(ThreadPoolImplTest, DestroyingFromOwnTaskAborts) {
  // Threadsafe style re-runs the test binary for the death statement, so the pool's threads start
  // in that child; the sleep keeps the statement alive until the abort prints the expected
  // message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pool = new ThreadPoolImpl(1);
        pool->MoveToThread([pool] { delete pool; });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "destroyed from one of its own tasks");
}

TEST(ThreadPoolTest, ShrinkingLetsTheRemainingWorkersFinishTheQueue) {
  Gate busy;
  Gate gate;
  std::atomic<int> ran{0};
  ThreadPool pool(8);
  // Workers 0 and 1 (and others) hold tasks while the pool shrinks, so the
  // queue below can only be finished by the workers that stay.
  for (int i = 0; i < 8; ++i) pool.enqueue([&] { busy.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return busy.Waiting() == 8; }));
  // The pool shrinks while all 8 workers are busy, so no worker can leave before its task ends.
  pool.set_pool_size(2);
  for (int i = 0; i < 100; ++i) pool.enqueue([&] { ran.fetch_add(1); });
  busy.Open();
  pool.wait_until_nothing_in_flight();
  EXPECT_EQ(ran.load(), 100);

  // After shrinking, only 2 of the 6 gated tasks may run at once.
  EXPECT_EQ(ConcurrentTasks([&](std::function<void()> f) { pool.enqueue(std::move(f)); }, gate, 6, 2), 2);
  gate.Open();
}

TEST(ThreadPoolTest, GrowingBackBeforeASurplusWorkerLeftKeepsThatWorker) {
  Gate busy;
  Gate gate;
  ThreadPool pool(4);
  for (int i = 0; i < 4; ++i) pool.enqueue([&] { busy.Wait(); });
  ASSERT_TRUE(WaitUntil([&] { return busy.Waiting() == 4; }));
  // Workers 2 and 3 are busy, so they cannot have left before the pool grows.
  pool.set_pool_size(2);
  // Growing back right after shrinking must keep the surplus workers, so 4 tasks run at once
  // afterwards.
  pool.set_pool_size(4);
  busy.Open();
  pool.wait_until_nothing_in_flight();

  EXPECT_EQ(ConcurrentTasks([&](std::function<void()> f) { pool.enqueue(std::move(f)); }, gate, 8, 4), 4);
  gate.Open();
}

TEST(ThreadPoolTest, ExceptionOfATaskEndsUpInItsFuture) {
  ThreadPool pool(1);
  // The exception must be stored in the future rather than end the worker, which next then shows
  // by completing.
  std::future<void> failed = pool.enqueue([] { throw std::runtime_error("stored"); });
  std::future<void> next = pool.enqueue([] {});
  EXPECT_THROW(failed.get(), std::runtime_error);
  next.get();
}

}  // namespace
