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

  using WriteFn = std::function<void(std::string response)>;

  // Takes the next place in line for a request just handed on. False when
  // kMaxOutstanding requests are already waiting, or the queue is closed.
  bool Reserve(std::uint64_t& place);

  // The response for `place`. The first call per place counts, later ones are
  // ignored, as are calls after Close. Every response that has reached the
  // front of the line is then written through `write`, in order; a call that
  // finds another thread writing leaves its response to that thread.
  void Answer(std::uint64_t place, std::string response, const WriteFn& write);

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
  bool writing = false;  // some thread is inside the write loop
  bool closed = false;
};

// Lets callers that may outlive the server (responders held by the owner's
// threads) reach it only while it exists.
//
// Threads: Write and CloseConn from any thread; Close from the server's
// destructor, never on the loop thread nor from inside the server's calls.
class HttpServerGate {
 public:
  using WriteFn = std::function<bool(const ConnId&, Buffer)>;
  using CloseFn = std::function<void(const ConnId&)>;

  HttpServerGate(WriteFn write, CloseFn close) : writeFn(std::move(write)), closeFn(std::move(close)) {}

  // The server's write, or false once the gate is closed.
  bool Write(const ConnId& connId, Buffer buf);
  // Closes one connection of the server, or nothing once the gate is closed.
  void CloseConn(const ConnId& connId);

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
};
