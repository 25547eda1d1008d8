#include "QVRazozProxyPushLog.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace DEVezoROR {

PushLogQueue::PushLogQueue(Render render, ReportDropped reportDropped, size_t maxFrames, size_t maxBytes)
    : render(std::move(render)),
      reportDropped(std::move(reportDropped)),
      maxFrames(maxFrames == 0 ? 1 : maxFrames),
      maxBytes(maxBytes),
      thread([this] { Loop(); }) {}

PushLogQueue::~PushLogQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

bool PushLogQueue::Offer(Buffer frame, int64_t receivedMs) {
  bool wakeLogger = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t bytes = frame ? frame->size() : 0;
    if (frames.size() >= maxFrames || bytes > maxBytes - std::min(queuedBytes, maxBytes)) {
      ++droppedTotal;
      ++droppedUnreported;
      return false;
    }
    queuedBytes += bytes;
    frames.emplace_back(std::move(frame), receivedMs);
    // Only a sleeping log thread needs the wake-up (and its system call).
    wakeLogger = idle;
    idle = false;
  }
  if (wakeLogger) wake.notify_one();
  return true;
}

uint64_t PushLogQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex);
  return droppedTotal;
}

void PushLogQueue::Loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastReport{};
  std::deque<std::pair<Buffer, int64_t>> batch;
  for (;;) {
    uint64_t dropped = 0;
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (frames.empty() && !stopping && droppedUnreported == 0) {
        idle = true;
        wake.wait(lock);
      }
      idle = false;
      batch.swap(frames);
      queuedBytes = 0;
      stop = stopping && batch.empty();
      // At most one report a second; the rest waits for the next one.
      if (droppedUnreported > 0 && (stop || Clock::now() - lastReport >= std::chrono::seconds(1))) {
        dropped = droppedUnreported;
        droppedUnreported = 0;
      }
    }
    for (auto& [frame, receivedMs] : batch) {
      try {
        render(frame, receivedMs);
      } catch (const std::exception& e) {
        LOG(ERROR) << "push log: " << e.what();
      }
    }
    batch.clear();
    if (dropped > 0) {
      lastReport = Clock::now();
      reportDropped(dropped);
    }
    if (stop) return;
    if (batch.empty() && dropped == 0) {
      // Drops waiting for their once-a-second report must not keep this
      // thread spinning: it sleeps until the report is due or frames come.
      std::unique_lock<std::mutex> lock(mutex);
      if (frames.empty() && !stopping && droppedUnreported > 0) {
        idle = true;
        wake.wait_until(lock, lastReport + std::chrono::seconds(1));
        idle = false;
      }
    }
  }
}

}  // namespace DEVezoROR
