#include "net/impl/libuv_event_loop.h"

#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <exception>

namespace {

void SleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

EventLoop::EventLoop() : thread_data(std::make_unique<ThreadData>()) {}

EventLoop::~EventLoop() {
  if (thread_data->state.load() == Status::Running && !thisIsLoop()) stop();
}

void EventLoop::start() {
  CHECK(thread_data->state.load() == Status::Stoped) << "EventLoop::start in state "
                                                     << static_cast<int>(thread_data->state.load());
  thread_data->state = Status::Starting;
  {
    std::lock_guard<std::mutex> lock(thread_data->async_mutex);
    thread_data->accepting = true;
  }
  CHECK_EQ(uv_thread_create(&thread_id, &EventLoop::run, thread_data.get()), 0);
  thread_started = true;
  while (thread_data->state.load() != Status::Running) SleepOneMs();
}

void EventLoop::stop() {
  CHECK(thread_data->state.load() == Status::Running) << "EventLoop::stop in state "
                                                      << static_cast<int>(thread_data->state.load());
  CHECK(!thisIsLoop()) << "EventLoop::stop on its own loop thread";
  ThreadData* data = thread_data.get();
  // Queued behind everything posted so far, so that work runs first. From
  // the moment it runs, nothing else is accepted.
  moveToThread([data] {
    {
      std::lock_guard<std::mutex> lock(data->async_mutex);
      data->accepting = false;
    }
    uv_stop(&data->loop);
  });
  while (thread_data->state.load() != Status::Stopping) SleepOneMs();
  if (thread_started) {
    uv_thread_join(&thread_id);
    thread_started = false;
  }
  thread_id = uv_thread_t{};
  thread_data->this_thread_id = std::thread::id();
  thread_data->state = Status::Stoped;
}

uv_loop_t* EventLoop::loop() { return &thread_data->loop; }

bool EventLoop::thisIsLoop() const { return thread_data->this_thread_id.load() == std::this_thread::get_id(); }

bool EventLoop::moveToThread(std::function<void()> f) {
  ThreadData* data = thread_data.get();
  {
    std::lock_guard<std::mutex> lock(data->async_mutex);
    if (!data->accepting) return false;
    data->async_cbk.push_back(std::move(f));
    // Sent under the lock: the loop thread closes the handle only after it
    // has cleared `async_ready` under this same lock.
    if (data->async_ready) uv_async_send(&data->async);
  }
  return true;
}

void EventLoop::onAsync(uv_async_t* handle) {
  auto* data = static_cast<ThreadData*>(handle->data);
  std::list<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(data->async_mutex);
    work.swap(data->async_cbk);
  }
  for (auto& f : work) {
    if (!f) continue;
    // An exception must not unwind through the loop library (that ends the
    // process); the rest of the queue still runs.
    try {
      f();
    } catch (const std::exception& e) {
      LOG(ERROR) << "EventLoop: posted work threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << "EventLoop: posted work threw";
    }
  }
}

void EventLoop::run(void* arg) {
  auto* data = static_cast<ThreadData*>(arg);
  // Sockets are written on this thread, and libuv writes without
  // MSG_NOSIGNAL: a write to a connection the peer has reset would raise
  // SIGPIPE, whose default action ends the whole process. Blocked here, the
  // write fails with EPIPE and its owner hears of it as a write error; the
  // signal stays pending on this thread alone and goes with it.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  data->this_thread_id = std::this_thread::get_id();
  uv_loop_init(&data->loop);
  data->async.data = data;
  uv_async_init(&data->loop, &data->async, &EventLoop::onAsync);
  bool pending;
  {
    std::lock_guard<std::mutex> lock(data->async_mutex);
    data->async_ready = true;
    pending = !data->async_cbk.empty();
  }
  if (pending) uv_async_send(&data->async);
  data->state = Status::Running;

  uv_run(&data->loop, UV_RUN_DEFAULT);

  // Stopped. Work that slipped in after the stop request is dropped here, on
  // the loop thread, so whatever it captured is released where it was meant
  // to be used.
  std::list<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(data->async_mutex);
    data->accepting = false;
    data->async_ready = false;
    dropped.swap(data->async_cbk);
  }
  dropped.clear();

  // Close every handle still on the loop (the wake-up handle and any socket
  // its owner left open), let their close callbacks and cancelled requests
  // finish, then close the loop: otherwise each loop leaks its descriptors.
  uv_walk(
      &data->loop,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  while (uv_run(&data->loop, UV_RUN_DEFAULT) != 0) {
  }
  int rc = uv_loop_close(&data->loop);
  LOG_IF(WARNING, rc != 0) << "EventLoop: loop close failed: " << uv_err_name(rc);
  data->state = Status::Stopping;
}
