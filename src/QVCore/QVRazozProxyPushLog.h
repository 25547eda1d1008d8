#pragma once

// The log of the push service's notices, written on a thread of its own.
//
// Rendering a notice for the log (protobuf to JSON, the line, the log file)
// costs more than delivering it to every program, so the thread that
// delivers pushes only hands the frame over (the shared buffer, never a copy)
// and goes on. The queue is bounded: a frame offered while it is full is not
// logged and counted instead; the count is logged by the log thread at most
// once a second. Delivery never waits for the log.
//
// Threads:
// - Offer: any thread, any number at once; never blocks on the log thread's
//   work (the lock is held only to append).
// - the log thread: calls the render function once per accepted frame, in
//   the order the frames were accepted, and the drop report.
// - the destructor: the owner's thread, once no thread calls Offer any more;
//   renders what is still queued (at most kMaxFrames), then joins.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "net/net_common.h"

namespace DEVezoROR {

class PushLogQueue {
 public:
  // One accepted frame and the wall-clock milliseconds it was received at
  // (the log's delay is measured to that moment, not to the log's).
  using Render = std::function<void(const Buffer& frame, int64_t receivedMs)>;
  // How many frames were not logged since the last report.
  using ReportDropped = std::function<void(uint64_t dropped)>;

  // The queue's bounds: frames, and the bytes they hold (a frame is held,
  // not copied, but held frames cannot be freed).
  static constexpr size_t kMaxFrames = 8192;
  static constexpr size_t kMaxBytes = 16u * 1024u * 1024u;

  // Starts the log thread.
  PushLogQueue(Render render, ReportDropped reportDropped, size_t maxFrames = kMaxFrames,
               size_t maxBytes = kMaxBytes);
  ~PushLogQueue();

  PushLogQueue(const PushLogQueue&) = delete;
  PushLogQueue& operator=(const PushLogQueue&) = delete;

  // Any thread. False (and counted) when the queue is full.
  bool Offer(Buffer frame, int64_t receivedMs);

  // Any thread. Frames not logged because the queue was full, in all.
  uint64_t Dropped() const;

 private:
  void Loop();

  const Render render;
  const ReportDropped reportDropped;
  const size_t maxFrames;
  const size_t maxBytes;

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<Buffer, int64_t>> frames;  // guarded by mutex
  size_t queuedBytes = 0;                        // of `frames`; guarded by mutex
  uint64_t droppedTotal = 0;                     // guarded by mutex
  uint64_t droppedUnreported = 0;                // guarded by mutex
  bool idle = false;                             // the log thread waits; guarded by mutex
  bool stopping = false;                         // guarded by mutex
  // Last: starts once everything above exists, joined first.
  std::thread thread;
};

}  // namespace DEVezoROR
