#pragma once

// A periodic timer calling one callback on a thread of its own, one interval
// (in milliseconds) after start and after each previous call.

#include <functional>

class IThreadTimer {
 public:
  virtual ~IThreadTimer() = default;

  // Any thread. A running timer uses the new value from its next period on.
  virtual void SetInterval(int ms) = 0;
  virtual int GetInterval() const = 0;
  // Only while the timer is stopped.
  virtual void SetCbk(std::function<void()> cbk) = 0;
  // Owner's threads (serialised by the timer itself). Start on a running
  // timer starts no second thread.
  virtual void Start() = 0;
  virtual void Start(int ms) = 0;
  virtual void Start(int ms, std::function<void()> cbk) = 0;
  // Any thread, including the timer's own callback: from there it only asks
  // the timer to end after the callback returns. Elsewhere it returns once
  // the timer thread has ended.
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};
