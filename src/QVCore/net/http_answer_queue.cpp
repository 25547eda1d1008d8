#include "net/http_answer_queue.h"

#include <utility>
#include <vector>

bool HttpAnswerQueue::Reserve(std::uint64_t& place) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed || nextPlace - nextOut >= kMaxOutstanding) return false;
  place = nextPlace++;
  return true;
}

void HttpAnswerQueue::Answer(std::uint64_t place, std::string response, const WriteFn& write) {
  std::unique_lock<std::mutex> lock(mutex);
  if (closed || place < nextOut || place >= nextPlace) return;
  if (!waiting.emplace(place, std::move(response)).second) return;  // answered before
  if (writing) return;  // the thread that writes will find it
  writing = true;
  for (;;) {
    std::vector<std::string> batch;
    for (auto it = waiting.find(nextOut); !closed && it != waiting.end(); it = waiting.find(nextOut)) {
      batch.push_back(std::move(it->second));
      waiting.erase(it);
      ++nextOut;
    }
    if (batch.empty()) break;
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
    lock.lock();
  }
  writing = false;
}

void HttpAnswerQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  waiting.clear();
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

void HttpServerGate::Close() {
  std::unique_lock<std::mutex> lock(mutex);
  open = false;
  idle.wait(lock, [this] { return inProgress == 0; });
}
