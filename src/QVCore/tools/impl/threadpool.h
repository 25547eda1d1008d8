#pragma once

// The worker pool behind ThreadPoolImpl: numbered worker threads taking tasks
// from one bounded first-in-first-out queue.
//
// Threads:
// - enqueue, set_pool_size, wait_until_empty: any thread, also a task of this
//   pool. enqueue blocks while the queue holds max_queue_size tasks.
// - wait_until_nothing_in_flight: any thread except a task of this pool (the
//   calling task is itself in flight and would wait for itself).
// - the destructor: not from a task of this pool (checked, aborts), and only
//   once no producer can be inside enqueue or set_pool_size any more
//   (ThreadPoolImpl makes sure of that).
//
// Shutdown, in the destructor, in this order:
// 1. under queue_mutex: set stop (enqueue now fails, blocked producers wake
//    and fail), set pool_size to 0, wake everybody;
// 2. the workers take and run every task still queued, then leave; each one
//    hands its own thread object to left_workers as it leaves, and the last
//    one wakes the destructor;
// 3. the destructor joins every worker thread, so that no worker touches the
//    pool after it has been freed;
// 4. the members are freed.
// Every task accepted by enqueue has therefore run to its end before the
// destructor returns.

#include <glog/logging.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

class ThreadPool {
 public:
  // Starts `threads` workers (a count of 0 is taken as 1). If a thread cannot
  // be started, the ones already running are shut down and the error is
  // rethrown.
  explicit ThreadPool(size_t threads)
      : pool_size(threads == 0 ? 1 : threads), max_queue_size(100000), stop(false), in_flight(0) {
    try {
      std::unique_lock<std::mutex> lock(queue_mutex);
      for (size_t i = 0; i < pool_size; ++i) start_worker(i, lock);
    } catch (...) {
      shut_down();
      throw;
    }
  }

  ~ThreadPool() {
    CHECK(!runs_on_own_worker()) << "ThreadPool destroyed from one of its own tasks";
    shut_down();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`; its exception, if any, ends up in the returned future.
  // Blocks while the queue is full. Throws std::runtime_error
  // "enqueue on stopped ThreadPool" once the destructor has begun.
  std::future<void> enqueue(std::function<void()> task) {
    auto job = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> result = job->get_future();
    bool wake_worker = false;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      while (tasks.size() >= max_queue_size && !stop) wait_as_producer(lock);
      if (stop) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks.emplace([job] { (*job)(); });
      in_flight.fetch_add(1, std::memory_order_relaxed);
      wake_worker = consumers_waiting > 0;
    }
    // Woken after the lock is released, so that the worker does not wake only
    // to wait for the lock this producer still holds; and only when a worker
    // sleeps: a busy one takes the task when it looks at the queue again.
    if (wake_worker) condition_consumers.notify_one();
    return result;
  }

  // Returns once the queue is empty (tasks may still be running).
  void wait_until_empty() {
    std::unique_lock<std::mutex> lock(queue_mutex);
    while (!tasks.empty()) wait_as_producer(lock);
  }

  // Returns once every accepted task has finished.
  void wait_until_nothing_in_flight() {
    std::unique_lock<std::mutex> lock(in_flight_mutex);
    in_flight_condition.wait(lock, [this] { return in_flight.load() == 0; });
  }

  // Changes the number of workers (0 is taken as 1); nothing once stopping.
  // Growing starts the missing workers at once; shrinking lets the surplus
  // workers leave as soon as they are idle, without waiting for the queue.
  // Workers that have left since the last call are joined here.
  void set_pool_size(size_t limit) {
    if (limit == 0) limit = 1;
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      if (stop) return;
      const size_t old_size = pool_size;  // workers.size() is never below it
      pool_size = limit;
      if (limit > old_size) {
        for (size_t i = old_size; i < limit; ++i) {
          try {
            start_worker(i, lock);
          } catch (const std::system_error& e) {
            LOG(ERROR) << "thread pool keeps " << i << " workers instead of " << limit
                       << ": cannot start a thread: " << e.what();
            pool_size = i;
            condition_consumers.notify_all();
            break;
          }
        }
      } else if (limit < old_size) {
        condition_consumers.notify_all();
      }
      finished.swap(left_workers);
    }
    // Each of these released queue_mutex for the last time before it was
    // handed over; it is ending, so the join is short.
    for (auto& t : finished) t.join();
  }

  // Any thread: whether the caller is one of this pool's workers.
  bool runs_on_own_worker() const { return current_pool() == this; }

 private:
  // Armed by a worker around each task, so the count falls even when the task
  // ends by an exception.
  struct handle_in_flight_decrement {
    explicit handle_in_flight_decrement(ThreadPool& pool) : tp(pool) {}
    ~handle_in_flight_decrement() {
      if (tp.in_flight.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(tp.in_flight_mutex);
        tp.in_flight_condition.notify_all();
      }
    }
    handle_in_flight_decrement(const handle_in_flight_decrement&) = delete;
    handle_in_flight_decrement& operator=(const handle_in_flight_decrement&) = delete;
    ThreadPool& tp;
  };

  static const ThreadPool*& current_pool() {
    static thread_local const ThreadPool* pool = nullptr;
    return pool;
  }

  // Holding queue_mutex, i <= workers.size(). A still-joinable entry i is a
  // worker that has not yet noticed it was to leave: it simply stays.
  void start_worker(size_t i, const std::unique_lock<std::mutex>& lock) {
    CHECK(lock.owns_lock());
    CHECK_LE(i, workers.size());
    if (i == workers.size()) {
      workers.emplace_back([this, i] { worker_loop(i); });
    } else if (!workers[i].joinable()) {
      workers[i] = std::thread([this, i] { worker_loop(i); });
    }
  }

  void worker_loop(size_t i) {
    current_pool() = this;
    for (;;) {
      std::function<void()> task;
      bool wake_producers = false;
      {
        std::unique_lock<std::mutex> lock(queue_mutex);
        while (!(stop || !tasks.empty() || pool_size < i + 1)) {
          ++consumers_waiting;
          condition_consumers.wait(lock);
          --consumers_waiting;
        }
        if ((stop && tasks.empty()) || (!stop && pool_size < i + 1)) {
          leave(i);
          break;
        }
        task = std::move(tasks.front());
        tasks.pop();
        // Only waiting producers and callers of wait_until_empty need the
        // wake-up: without them the lock is not taken a second time.
        wake_producers = producers_waiting > 0 && (tasks.size() + 1 == max_queue_size || tasks.empty());
      }
      handle_in_flight_decrement guard(*this);
      if (wake_producers) {
        std::lock_guard<std::mutex> lock(queue_mutex);
        condition_producers.notify_all();
      }
      task();  // a packaged task: it stores the task's exception, never throws
    }
    current_pool() = nullptr;
  }

  // Holding queue_mutex (in `lock`): one wait on condition_producers, counted.
  void wait_as_producer(std::unique_lock<std::mutex>& lock) {
    ++producers_waiting;
    condition_producers.wait(lock);
    --producers_waiting;
  }

  // Holding queue_mutex: worker i hands its thread object over to be joined
  // and drops the trailing entries of workers that have left.
  void leave(size_t i) {
    CHECK(workers[i].get_id() == std::this_thread::get_id());
    left_workers.push_back(std::move(workers[i]));
    while (workers.size() > pool_size && !workers.back().joinable()) workers.pop_back();
    if (workers.empty()) condition_consumers.notify_all();
  }

  void shut_down() {
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      stop = true;
      pool_size = 0;
      condition_consumers.notify_all();
      condition_producers.notify_all();
      condition_consumers.wait(lock, [this] { return workers.empty(); });
      finished.swap(left_workers);
    }
    for (auto& t : finished) t.join();
  }

  std::vector<std::thread> workers;  // by worker number; empty entry: left
  size_t pool_size;                  // worker i runs while i < pool_size
  std::queue<std::function<void()>> tasks;
  size_t max_queue_size;
  bool stop;
  std::mutex queue_mutex;  // guards workers, pool_size, tasks, stop, left_workers
  std::condition_variable condition_producers;  // room in the queue; queue empty
  std::condition_variable condition_consumers;  // a task; a worker left for good
  // Threads inside a wait on the condition above (workers only) and on
  // condition_producers; guarded by queue_mutex. A wake-up nobody waits for
  // is skipped.
  size_t consumers_waiting = 0;
  size_t producers_waiting = 0;
  std::mutex in_flight_mutex;                   // only for in_flight_condition
  std::condition_variable in_flight_condition;
  std::atomic<size_t> in_flight;  // accepted and not yet finished
  // Threads of workers that have left, to be joined by set_pool_size or the
  // destructor (never by themselves).
  std::vector<std::thread> left_workers;
};
