#pragma once

// The worker pool every component hands its background work to.
//
// Threads:
// - MoveToThread, Resize: any thread, also a task of this pool.
//   MoveToThread blocks while 100000 tasks are waiting.
// - the destructor: the owner's thread, never a task of this pool (checked,
//   aborts), and no task may wait for the pool's destruction either.
//
// Shutdown, in the destructor, in this order:
// 1. m_running is cleared: from now on MoveToThread refuses every task (it
//    returns false and never runs the task) and Resize does nothing;
// 2. it waits until no caller that passed the m_running check is still
//    inside the pool (a producer blocked on a full queue gets its room,
//    because the workers keep running);
// 3. it waits until the queue is empty and every task has finished;
// 4. it destroys the pool, which joins its workers.
// So every task accepted before the destructor began runs exactly once, to
// its end, before the destructor returns; a caller whose task is refused
// learns it from the result at once and can complete its own work itself.
// A thread other than the pool's tasks must not call in once the destructor
// may have returned: the object is gone then.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tools/interface/threadpool_interface.h"

class ThreadPool;

class ThreadPoolImpl : public IThreadPool {
 public:
  // n workers; a count below 1 is taken as 1.
  explicit ThreadPoolImpl(int n);
  ~ThreadPoolImpl() override;

  using IThreadPool::MoveToThread;

  // Any thread. A count below 1 is taken as 1. Nothing once shutting down.
  void Resize(int n) override;
  // Any thread. Returns true when `task` was queued: it then runs exactly
  // once. Returns false once the destructor has begun: it never runs. An
  // exception escaping `task` is logged and otherwise dropped.
  bool MoveToThread(std::function<void()> task) override;

 private:
  class PoolUse;

  bool EnterPoolUse();
  void LeavePoolUse();
  void WaitForPoolUsers();

  std::unique_ptr<ThreadPool> pool;
  std::atomic<bool> m_running;
  // Callers between their check of m_running and the end of their use of
  // `pool`. A caller counts itself before it reads m_running and the
  // destructor clears m_running before it reads the count (both sequentially
  // consistent), so the destructor either sees the caller or the caller sees
  // the cleared flag.
  std::atomic<size_t> m_pool_users{0};
  std::mutex m_pool_users_mutex;  // only for m_pool_users_done
  std::condition_variable m_pool_users_done;
};
