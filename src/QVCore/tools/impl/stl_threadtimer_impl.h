#pragma once

// A periodic timer on a std::thread of its own: one interval (ms, monotonic
// clock, 10 ms resolution) after Start and after each previous call it calls
// its callback. Ticks never overlap; the callback's own time adds to the
// period.
//
// Threads:
// - SetInterval, GetInterval, IsRunning: any thread, any time.
// - Start, Stop, SetCbk: any of the owner's threads; the timer serialises
//   them with its own mutex. Stop joins the timer thread: it returns after
//   a callback in progress has returned (within 10 ms when none is).
// - From inside the callback: Stop only clears the running flag and returns;
//   the timer thread ends once the callback returns, and the next Start,
//   Stop, SetCbk or the destructor on another thread joins it. Start there
//   sets the running flag again, so the timer goes on; it never waits. While
//   an owner is joining the timer thread (its Stop, or a Start or SetCbk
//   after the callback stopped the timer) such a Start is undone at once,
//   so that the join ends and the owner's call decides. SetCbk there is
//   ignored (logged).
// - SetCbk on a running timer is ignored (logged): the timer thread reads the
//   callback without a lock.
// - The destructor: never from the callback (checked, aborts). It stops the
//   timer and joins its thread before anything is freed.
// An exception escaping the callback is caught and logged; the timer keeps
// running.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/interface/threadtimer_interface.h"

class ThreadTimerImpl : public IThreadTimer {
 public:
  ThreadTimerImpl();
  ~ThreadTimerImpl() override;

  ThreadTimerImpl(const ThreadTimerImpl&) = delete;
  ThreadTimerImpl& operator=(const ThreadTimerImpl&) = delete;

  void SetInterval(int ms) override;
  int GetInterval() const override;
  void SetCbk(std::function<void()> cbk) override;
  void Start() override;
  void Start(int ms) override;
  void Start(int ms, std::function<void()> cbk) override;
  void Stop() override;
  bool IsRunning() const override;

 private:
  // Everything the timer thread reads; the thread never sees the timer itself.
  struct ThreadData {
    std::function<void()> m_callback;  // written only while no timer thread lives
    std::atomic<int> m_interval_ms{50};
    std::atomic<bool> m_running{false};
    // Set while an owner joins the timer thread: a Start from the callback
    // must not keep that thread alive then.
    std::atomic<bool> m_joining{false};
  };

  static void run(ThreadData* d);
  // Owner's thread, holding m_owner_mutex: clears the running flag and joins
  // the timer thread, if there is one.
  void StopAndJoinLocked();
  // Whether the caller is this timer's own thread (i.e. its callback).
  bool OnTimerThread() const;

  std::unique_ptr<ThreadData> thread_data;
  std::thread m_thread;   // guarded by m_owner_mutex
  std::mutex m_owner_mutex;  // serialises Start, Stop and SetCbk of the owners
};
