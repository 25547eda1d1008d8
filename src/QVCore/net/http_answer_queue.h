#pragma once

// Helpers of the HTTP server that do not depend on its template parameters:
// the per-connection answer line and the gate through which answers reach the
// server.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/net_common.h"

// Puts the answers of one connection on the wire in the order its requests
// arrived: HTTP/1.1 pairs answers with requests by order alone, so an answer
// that is ready before an earlier one waits for it.
//
// Threads: Reserve and Close on the connection's loop thread; Answer from any
// thread, concurrently. `write` is always called outside the lock, by one
// thread at a time per queue, in request order.
class HttpAnswerQueue {
 public:
  // Requests of one connection that may wait for their answers at once.
  static constexpr std::size_t kMaxOutstanding = 1024;
  // Bytes of answers that may wait for an earlier one, as much as one
  // connection may have waiting to be written.
  static constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;

  using WriteFn = std::function<void(std::string response)>;
  using Hook = std::function<void()>;

  // Takes the next place in line for a request just handed on. False when
  // kMaxOutstanding requests are already waiting, the queue is closed, or
  // WhenDrained was called.
  bool Reserve(std::uint64_t& place);

  // The response for `place`. The first call per place counts, later ones are
  // ignored, as are calls after Close. Every response that has reached the
  // front of the line is then written through `write`, in order; a call that
  // finds another thread writing leaves its response to that thread.
  // False when keeping this response would put more than kMaxWaitingBytes
  // behind an unanswered request: the queue is then closed (the caller ends
  // the connection).
  bool Answer(std::uint64_t place, std::string response, const WriteFn& write);

  // Loop thread. No place is handed out any more; `done` runs once, when
  // every place handed out so far has been written (at once, on this thread,
  // when none waits), on the thread that wrote the last one. Dropped by Close.
  void WhenDrained(Hook done);
  // Loop thread, after Reserve refused for the count. `room` runs once, when
  // at most kMaxOutstanding / 2 requests wait (at once, on this thread, when
  // that is already so), on the thread that wrote. Dropped by Close.
  void WhenRoom(Hook room);

  // True once Close was called.
  bool Closed();

  // The connection is gone: responses still waiting and any given later are
  // dropped. A write already under way finishes.
  void Close();

 private:
  std::mutex mutex;
  std::uint64_t nextPlace = 0;  // handed out by Reserve
  std::uint64_t nextOut = 0;    // the place whose response goes out next
  std::map<std::uint64_t, std::string> waiting;  // answered before their turn
  std::size_t waitingBytes = 0;                   // of `waiting`
  bool writing = false;  // some thread is inside the write loop
  bool closed = false;
  bool draining = false;  // WhenDrained was called
  Hook onDrained;
  Hook onRoom;
};

// Lets callers that may outlive the server (responders held by the owner's
// threads) reach it only while it exists.
//
// Threads: Write, CloseConn, CloseWhenWritten and Resume from any thread;
// Close from the server's destructor, never on the loop thread nor from
// inside the server's calls.
class HttpServerGate {
 public:
  using WriteFn = std::function<bool(const ConnId&, Buffer)>;
  using CloseFn = std::function<void(const ConnId&)>;

  HttpServerGate(WriteFn write, CloseFn close, CloseFn closeWhenWritten = nullptr, CloseFn resume = nullptr)
      : writeFn(std::move(write)),
        closeFn(std::move(close)),
        closeWhenWrittenFn(std::move(closeWhenWritten)),
        resumeFn(std::move(resume)) {}

  // The server's write, or false once the gate is closed.
  bool Write(const ConnId& connId, Buffer buf);
  // Closes one connection of the server, or nothing once the gate is closed.
  void CloseConn(const ConnId& connId);
  // The same, once what was written to it so far has left.
  void CloseWhenWritten(const ConnId& connId);
  // Lets a connection whose reading was paused go on.
  void Resume(const ConnId& connId);

  // After it returns no call is under way and none starts again. Blocks
  // until the calls in progress have returned (they only queue work on the
  // loop, so this is short).
  void Close();

 private:
  // Runs `f` unless the gate is closed; false when it did not run.
  bool Enter(const std::function<void()>& f);

  std::mutex mutex;
  std::condition_variable idle;
  int inProgress = 0;
  bool open = true;
  WriteFn writeFn;
  CloseFn closeFn;
  CloseFn closeWhenWrittenFn;
  CloseFn resumeFn;
};
