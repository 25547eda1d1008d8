#pragma once

// A fixed set of worker threads taking tasks from one bounded FIFO queue.

#include <functional>
#include <future>
#include <memory>

class IThreadPool {
 public:
  explicit IThreadPool(int /*threads*/) {}
  virtual ~IThreadPool() = default;

  IThreadPool(const IThreadPool&) = delete;
  IThreadPool& operator=(const IThreadPool&) = delete;

  // Thread-safe. Changes the number of workers; nothing once shutting down.
  virtual void Resize(int n) = 0;
  // Thread-safe, also from a task of this pool. Runs `task` once on a worker,
  // or drops it (never runs it, reports nothing) once the pool is shutting
  // down. Blocks while the queue is full. Returns whether it was accepted.
  virtual bool MoveToThread(std::function<void()> task) = 0;

  // Thread-safe. The future holds fn's result; it reports a broken promise
  // when fn throws or the task is dropped because the pool is shutting down.
  template <typename T>
  std::future<T> MoveToThread(std::function<T()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    MoveToThread(std::function<void()>([promise, fn = std::move(fn)]() mutable {
      std::shared_ptr<std::promise<T>> p = std::move(promise);
      try {
        p->set_value(fn());
      } catch (...) {
        // Released without a value: the caller sees a broken promise.
      }
    }));
    return result;
  }
};
