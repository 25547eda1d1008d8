/*
 * Keeps one connection's answers in request order and lets late callers reach the server only
 * while it exists. Reserve hands out consecutive places. Answer parks each response in a map keyed
 * by place, and a single writer thread sends every response from nextOut upward, dropping the lock
 * for each batch and for the hooks it picked up. The gate counts calls in progress, and its Close
 * waits until that count is zero.
 */
#include "net/http_answer_queue.h"

#include <utility>
#include <vector>

bool HttpAnswerQueue::Reserve(std::uint64_t& place) {
  std::lock_guard<std::mutex> lock(mutex);
  // nextPlace - nextOut counts places handed out but not yet written; with nextPlace 1030 and
  // nextOut 6 that is 1024, so the request is refused.
  if (closed || draining || nextPlace - nextOut >= kMaxOutstanding) return false;
  place = nextPlace++;
  return true;
}

bool HttpAnswerQueue::Answer(std::uint64_t place, std::string response, const WriteFn& write) {
  std::unique_lock<std::mutex> lock(mutex);
  // A place below nextOut was already written and one at or above nextPlace was never reserved;
  // returning true keeps the connection open.
  if (closed || place < nextOut || place >= nextPlace) return true;
  if (waiting.count(place) != 0) return true;  // answered before
  const std::size_t size = response.size();
  // The response at the front of the line leaves at once, so only one that must wait counts
  // against the byte limit.
  if (place != nextOut && waitingBytes + size > kMaxWaitingBytes) {
    closed = true;
    waiting.clear();
    waitingBytes = 0;
    onDrained = nullptr;
    onRoom = nullptr;
    return false;
  }
  waiting.emplace(place, std::move(response));
  waitingBytes += size;
  if (writing) return true;  // the thread that writes will find it
  writing = true;
  for (;;) {
    std::vector<std::string> batch;
    // Stops at the first gap in places, or once Close ran while the lock was released.
    for (auto it = waiting.find(nextOut); !closed && it != waiting.end(); it = waiting.find(nextOut)) {
      waitingBytes -= it->second.size();
      batch.push_back(std::move(it->second));
      waiting.erase(it);
      ++nextOut;
    }
    Hook room;
    Hook drained;
    if (!closed && onRoom && nextPlace - nextOut <= kMaxOutstanding / 2) {
      room = std::move(onRoom);
      onRoom = nullptr;
    }
    if (!closed && onDrained && nextOut == nextPlace) {
      drained = std::move(onDrained);
      onDrained = nullptr;
    }
    // The loop ends only after a pass under the lock finds nothing, so responses parked by other
    // threads while the lock was free are not stranded.
    if (batch.empty() && !room && !drained) break;
    // Written outside the lock: a write may report back synchronously, and
    // what it reports may answer further requests of this connection.
    lock.unlock();
    for (auto& r : batch) {
      try {
        write(std::move(r));
      } catch (...) {
        // Only an allocation can fail here; the line must keep moving.
      }
    }
    // After the writes, so what they queued leaves before what these start.
    if (room) room();
    if (drained) drained();
    lock.lock();
  }
  writing = false;
  return true;
}

void HttpAnswerQueue::WhenDrained(Hook done) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    draining = true;
    // A writer still in its loop finds the hook; otherwise nothing waits.
    if (writing || nextOut != nextPlace) {
      onDrained = std::move(done);
      return;
    }
  }
  done();
}

void HttpAnswerQueue::WhenRoom(Hook room) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    if (writing || nextPlace - nextOut > kMaxOutstanding / 2) {
      onRoom = std::move(room);
      return;
    }
  }
  room();
}

void HttpAnswerQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  waiting.clear();
  waitingBytes = 0;
  onDrained = nullptr;
  onRoom = nullptr;
}

bool HttpAnswerQueue::Closed() {
  std::lock_guard<std::mutex> lock(mutex);
  return closed;
}

bool HttpServerGate::Enter(const std::function<void()>& f) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) return false;
    ++inProgress;
  }
  struct Leave {
    HttpServerGate* gate;
    ~Leave() {
      std::lock_guard<std::mutex> lock(gate->mutex);
      // Runs in the destructor, so the count drops even when f throws, and Close wakes once it
      // reaches zero.
      if (--gate->inProgress == 0) gate->idle.notify_all();
    }
  } leave{this};
  f();
  return true;
}

bool HttpServerGate::Write(const ConnId& connId, Buffer buf) {
  bool ok = false;
  Enter([&] { ok = writeFn(connId, std::move(buf)); });
  return ok;
}

void HttpServerGate::CloseConn(const ConnId& connId) {
  Enter([&] { closeFn(connId); });
}

void HttpServerGate::CloseWhenWritten(const ConnId& connId) {
  Enter([&] { (closeWhenWrittenFn ? closeWhenWrittenFn : closeFn)(connId); });
}

void HttpServerGate::Resume(const ConnId& connId) {
  Enter([&] {
    if (resumeFn) resumeFn(connId);
  });
}

void HttpServerGate::Close() {
  std::unique_lock<std::mutex> lock(mutex);
  open = false;
  idle.wait(lock, [this] { return inProgress == 0; });
}
