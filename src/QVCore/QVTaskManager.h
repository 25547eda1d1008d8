#pragma once

// The pending-request table of an upstream connection: every request that was
// written and not yet answered, under its request id, with the reply callback
// of whoever sent it. The one place that guarantees that each callback runs
// exactly once: with its answer, with a time-out, or with the error of a
// connection change.
//
// One template for both upstream protocols: TMsgHead is the protocol's frame
// head, TPBResponse its response envelope; both default-constructible and
// copyable.
//
// Threads:
// - Add, Take: any thread (senders, the receive worker).
// - Clear: any thread (the connection's socket loop thread, or the thread
//   that closes the connection).
// - The expiry sweep runs every 200 ms on the table's own timer thread.
// - Completions of Clear and of the sweep run on the table's own pool; the
//   caller of Take completes the task it took on its own thread.
// - Cleanup and the destructor: the owner's thread, never a callback.
//
// Locks: the table lock guards `tasks` and is held only to add, find and
// remove entries. No callback runs under it and nothing is posted to the
// pool while it is held: Clear and the sweep take their tasks out under the
// lock and post them after releasing it. A callback may therefore use the
// table again (send a further request). A task's own lock is held for its
// whole completion, callback and log line included.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVTools.h"
#include "net/net_common.h"
#include "tools/common.h"
#include "tools/impl/stl_threadpool_impl.h"
#include "tools/impl/stl_threadtimer_impl.h"

namespace DEVezoROR {

namespace taskdetail {
// "timeout超时<elapsed, two decimals>sec", code -1.
Error MakeTimeoutError(double elapsed_sec);
// Code -1: the table was cleaned up while the request was still pending.
Error MakeCleanupError();
// Runs `fn`, logging (never rethrowing) what escapes it: a callback's
// exception must not end a pool worker, the receive worker or a sender.
void RunGuarded(const std::string& what, const std::function<void()>& fn);
}  // namespace taskdetail

// One pending request. Shared by the table and whoever completes it.
template <typename TMsgHead, typename TPBResponse>
class QVTask {
 public:
  using Cbk = std::function<void(Error, TMsgHead, TPBResponse)>;

  QVTask(std::string requestId, Cbk cbk, double timeout_sec)
      : requestId(std::move(requestId)),
        cbk(std::move(cbk)),
        timeout_sec(timeout_sec),
        start_time(std::chrono::steady_clock::now()) {}

  QVTask(const QVTask&) = delete;
  QVTask& operator=(const QVTask&) = delete;

  // Any thread. Runs the callback on this thread the first time only; later
  // calls do nothing at all. The caller holds a share of the task.
  void Call(Error err, const TMsgHead& head, const TPBResponse& res) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (called) return;
    called = true;
    if (cbk) {
      taskdetail::RunGuarded("Call requestId=" + requestId, [&] { cbk(err, head, res); });
    }
    const bool failed = err && err->first != 0;
    const google::LogSeverity severity = failed ? google::GLOG_WARNING : google::GLOG_INFO;
    if (!Common::LogOn(severity)) return;
    const double use = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    LOG_AT_LEVEL(severity) << fmt::format("{} requestId={} timeout_sec={:.2f} use_sec={:.2f}", "Call", requestId,
                                          timeout_sec, use)
                           << (failed ? " err=" + ToString(err) : std::string());
  }

  const std::string& RequestId() const { return requestId; }
  double TimeoutSec() const { return timeout_sec; }
  std::chrono::steady_clock::time_point StartTime() const { return start_time; }
  // Whether the task has been completed (for tests and logs).
  bool Called() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return called;
  }

 private:
  std::recursive_mutex mutex;  // held for the whole completion
  const std::string requestId;
  const Cbk cbk;
  bool called = false;
  const double timeout_sec;
  const std::chrono::steady_clock::time_point start_time;
};

template <typename TMsgHead, typename TPBResponse>
class QVTaskManager {
 public:
  using Task = QVTask<TMsgHead, TPBResponse>;
  using TaskPtr = std::shared_ptr<Task>;
  using Cbk = typename Task::Cbk;
  using Timer = ThreadTimerImpl;

  static constexpr int kSweepIntervalMs = 200;
  // A task counts as expired this long before its limit: the sweep runs
  // every 200 ms, so the callback comes between limit - 0.2 s and the limit.
  static constexpr double kExpiryMarginSec = 0.2;

  QVTaskManager() : threadPool(std::make_unique<ThreadPoolImpl>(QVTools::GetBestPoolSize(4, 32))) {
    timer.Start(kSweepIntervalMs, [this] { Sweep(); });
  }

  ~QVTaskManager() { Cleanup(); }

  QVTaskManager(const QVTaskManager&) = delete;
  QVTaskManager& operator=(const QVTaskManager&) = delete;

  // Any thread. Stores a new pending task; false when the id is pending
  // already (the pending task stays as it is) or after Cleanup. The caller
  // then completes `cbk` itself.
  bool Add(const std::string& requestId, Cbk cbk, double timeout_sec) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (closed || tasks.count(requestId) != 0) return false;
    tasks.emplace(requestId, std::make_shared<Task>(requestId, std::move(cbk), timeout_sec));
    return true;
  }

  // Any thread. The task pending under the id, removed from the table when
  // `erase` is true; empty when none is pending. Whoever takes a task with
  // `erase` must complete it with Call.
  TaskPtr Take(const std::string& requestId, bool erase) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto it = tasks.find(requestId);
    if (it == tasks.end()) return nullptr;
    TaskPtr task = it->second;
    if (erase) tasks.erase(it);
    return task;
  }

  // Any thread. Empties the table at once and completes every task that was
  // in it with `err`, a default head and an empty response, on the pool.
  void Clear(Error err) {
    std::vector<TaskPtr> taken;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      for (auto& entry : tasks) taken.push_back(std::move(entry.second));
      tasks.clear();
    }
    for (TaskPtr& task : taken) Post(std::move(task), err);
  }

  // Any thread. Number of pending tasks.
  size_t Size() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return tasks.size();
  }

  // Owner's thread, never a callback of this table. Idempotent. Shutdown:
  // 1. refuse further Adds; stop the sweep (waits for one in progress);
  // 2. complete every task still pending with a clean-up error;
  // 3. release the pool, which runs every completion already posted.
  // After it no callback of this table runs any more.
  void Cleanup() {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      if (closed) return;
      closed = true;
    }
    timer.Stop();
    Clear(taskdetail::MakeCleanupError());
    std::unique_ptr<IThreadPool> pool;
    {
      std::unique_lock<std::shared_mutex> lock(poolMutex);
      pool = std::move(threadPool);
    }
    pool.reset();
  }

 private:
  // Timer thread. Takes out every task whose limit has (almost) passed and
  // completes it with a time-out error on the pool.
  void Sweep() {
    std::vector<std::pair<TaskPtr, double>> expired;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = tasks.begin(); it != tasks.end();) {
        const double elapsed = std::chrono::duration<double>(now - it->second->StartTime()).count();
        if (it->second->TimeoutSec() <= elapsed + kExpiryMarginSec) {
          expired.emplace_back(std::move(it->second), elapsed);
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& entry : expired) Post(std::move(entry.first), taskdetail::MakeTimeoutError(entry.second));
  }

  // Completes `task` on the pool; on this thread when the pool is gone or
  // refuses it (shutting down), so that no task is ever left uncompleted.
  void Post(TaskPtr task, Error err) {
    auto complete = [task, err] { task->Call(err, TMsgHead(), TPBResponse()); };
    bool posted = false;
    {
      // Shared: posters never wait for each other, only for Cleanup.
      std::shared_lock<std::shared_mutex> lock(poolMutex);
      if (threadPool) posted = threadPool->MoveToThread(complete);
    }
    if (!posted) complete();
  }

  // The pool pointer is read under poolMutex and moved out under it before
  // the pool is destroyed, outside the lock (the pool's destructor runs
  // completions that may post again; they then complete in place).
  std::unique_ptr<IThreadPool> threadPool;
  std::shared_mutex poolMutex;
  std::recursive_mutex mutex;  // guards `tasks` and `closed`
  std::map<std::string, TaskPtr> tasks;
  bool closed = false;
  // Last member: destroyed first, so the sweep thread never outlives the table.
  Timer timer;
};

}  // namespace DEVezoROR
