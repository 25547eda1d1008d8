#pragma once

// One libuv loop on a thread of its own. Every socket part owns one: its
// handles are created, used and closed on this thread, and other threads hand
// it work with moveToThread. SIGPIPE is blocked on the loop thread, so a write
// to a connection the peer has reset fails with EPIPE instead of ending the
// process.

#include <uv.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class EventLoop {
 public:
  enum class Status : int32_t { Stoped = 0, Starting = 1, Running = 2, Stopping = 3 };

  EventLoop();
  // Stops the loop thread if it still runs, so a forgotten stop never leaves
  // a thread touching freed memory. Not on the loop thread.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Owner's thread, state Stoped only (anything else aborts). Returns once the
  // loop runs and moveToThread may be used.
  void start();
  // Owner's thread, state Running only, never on the loop thread (aborts).
  // Work posted before stop runs; work posted after it is dropped, never run.
  // Every handle still open on the loop is closed (with no close callback)
  // before the loop is closed, and the thread is joined; requests still
  // pending on such handles complete with UV_ECANCELED during stop, so their
  // owners must still be alive and must tolerate that.
  void stop();

  // Loop thread only: the loop, to create handles on.
  uv_loop_t* loop();
  // Any thread.
  bool thisIsLoop() const;
  // Any thread. `f` runs later on the loop thread, exactly once, in posting
  // order; when the loop is stopping or stopped it is dropped instead.
  // Returns whether `f` was accepted.
  bool moveToThread(std::function<void()> f);

  Status state() const { return thread_data->state.load(); }

 private:
  struct ThreadData {
    std::atomic<Status> state{Status::Stoped};
    std::atomic<std::thread::id> this_thread_id{};
    uv_loop_t loop{};
    uv_async_t async{};
    std::mutex async_mutex;
    std::list<std::function<void()>> async_cbk;
    // Guarded by async_mutex: whether posted work can still be run. False
    // before the wake-up handle exists and from the moment stop begins.
    bool accepting = false;
    bool async_ready = false;
  };

  static void run(void* arg);
  static void onAsync(uv_async_t* handle);

  std::unique_ptr<ThreadData> thread_data;
  uv_thread_t thread_id{};
  bool thread_started = false;
};
