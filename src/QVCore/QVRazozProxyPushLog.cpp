/*
 * Runs a bounded handoff queue: callers of Offer append frames under one mutex, and a single
 * background thread takes the whole queue at once, renders each frame outside the lock and reports
 * drops at most once a second. The mutex guards the frames, byte count, drop counters and the idle
 * and stopping flags. The destructor sets stopping, wakes the thread and joins it once it has
 * rendered what is left.
 */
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
    // Free room is computed without unsigned underflow: maxBytes 16, queued 10, frame 7 gives 7 >
    // 6, so the frame is dropped.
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
  constexpr auto kReportEvery = std::chrono::seconds(1);
  // An epoch start makes the first drop report due at once.
  Clock::time_point lastReport{};
  std::deque<std::pair<Buffer, int64_t>> batch;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes for frames, for the end, and for drops once their report is due
    // (at most one report a second).
    while (frames.empty() && !stopping &&
           !(droppedUnreported > 0 && Clock::now() - lastReport >= kReportEvery)) {
      idle = true;
      if (droppedUnreported > 0) {
        wake.wait_until(lock, lastReport + kReportEvery);
      } else {
        wake.wait(lock);
      }
      idle = false;
    }
    // Swapping takes every queued frame in one step, so Offer appends to an empty deque while the
    // batch renders.
    batch.swap(frames);
    queuedBytes = 0;
    // Stops only once nothing was left, so the last pass still renders queued frames.
    const bool stop = stopping && batch.empty();
    uint64_t dropped = 0;
    // On stop, pending drops are reported regardless of the one-second spacing.
    if (droppedUnreported > 0 && (stop || Clock::now() - lastReport >= kReportEvery)) {
      dropped = droppedUnreported;
      droppedUnreported = 0;
    }
    lock.unlock();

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
  }
}

}  // namespace DEVezoROR
