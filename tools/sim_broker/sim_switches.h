#pragma once

// Bookkeeping that every simulated server keeps the same way: fault
// switches, settings changed by tests while the server runs, and the table of
// open connections. Each of them has its own lock, so a server never needs to
// hold two of them at once.
//
// Threads: every operation of every class here is thread-safe. Callbacks
// handed to SessionTable run under its lock: they must not call back into the
// same table nor take a lock that is held elsewhere while calling it.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvsim {

// Faults that hit the next N things a server sends: Inject adds to a count,
// Take uses one up.
template <typename Fault>
class FaultCounts {
 public:
  void Inject(Fault fault, int count = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    counts[fault] += count;
  }

  // True (and one fewer pending) when `fault` is due.
  bool Take(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = counts.find(fault);
    if (it == counts.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    counts.clear();
  }

 private:
  std::mutex mutex;
  std::map<Fault, int> counts;
};

// Settings that stay in force until changed, one per key (an operation, a
// kind of answer). A key never set reads as `Value{}`; setting `Value{}`
// forgets the key.
template <typename Key, typename Value>
class SwitchTable {
 public:
  void Set(Key key, Value value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (value == Value{}) {
      values.erase(key);
    } else {
      values[key] = std::move(value);
    }
  }

  Value Get(Key key) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = values.find(key);
    return it == values.end() ? Value{} : it->second;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    values.clear();
  }

 private:
  mutable std::mutex mutex;
  std::map<Key, Value> values;
};

// One value written by a test and read by the server's handlers.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}

  void Set(T v) {
    std::lock_guard<std::mutex> lock(mutex);
    value = std::move(v);
  }

  T Get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }

 private:
  mutable std::mutex mutex;
  T value;
};

// The open connections of a server and what it keeps per connection, plus
// the number accepted so far.
template <typename Session, typename Id = std::string>
class SessionTable {
 public:
  // A connection arrived; its session starts as `Session{}`.
  void Open(const Id& id, Session session = Session{}) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions[id] = std::move(session);
    ++accepted;
  }

  // The connection has gone; an unknown id is ignored.
  void Close(const Id& id) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(id);
  }

  // Runs `fn(session)` under the lock; false (and nothing run) for an id
  // that is not open.
  template <typename Fn>
  bool With(const Id& id, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    fn(it->second);
    return true;
  }

  // The ids of the open sessions for which `pred(session)` holds.
  std::vector<Id> Select(const std::function<bool(const Session&)>& pred) const {
    std::vector<Id> out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : sessions) {
      if (!pred || pred(entry.second)) out.push_back(entry.first);
    }
    return out;
  }

  std::vector<Id> Ids() const { return Select(nullptr); }

  // Runs `fn(id, session)` for every open session, under the lock.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : sessions) fn(entry.first, entry.second);
  }

  int OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(sessions.size());
  }

  int Accepted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
  }

  // Forgets every session (the count of accepted ones stays).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.clear();
  }

 private:
  mutable std::mutex mutex;
  std::map<Id, Session> sessions;
  int accepted = 0;
};

// Records kept for a test to read, at most `limit` of them; later ones are
// counted and dropped, so a long run cannot grow without bound.
template <typename T>
class BoundedLog {
 public:
  explicit BoundedLog(size_t limit) : limit(limit) {}

  // False when the record was dropped at the bound.
  bool Add(T item) {
    std::lock_guard<std::mutex> lock(mutex);
    if (items.size() >= limit) {
      ++dropped;
      return false;
    }
    items.push_back(std::move(item));
    return true;
  }

  std::vector<T> Items() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
  }

  size_t Dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    items.clear();
    dropped = 0;
  }

 private:
  const size_t limit;
  mutable std::mutex mutex;
  std::vector<T> items;
  size_t dropped = 0;
};

}  // namespace qvsim
