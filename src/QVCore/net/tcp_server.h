#pragma once

// A listening TCP server with a state for its listener and one for each
// accepted connection, used as TcpServer<ServerImpl>. It moves bytes; what
// they mean is the owner's business.
//
// Threads: the owner's threads call Listen, Close, the Write forms, GetState,
// GetConns and the waits (the Write forms and the getters concurrently from
// any number of threads). Socket work and every reaction (On*) run on the
// implementation's loop thread. The owner's handlers run outside the locks:
// handleStates on the caller's thread for Listen and Closing and on the loop
// thread otherwise; handleConnStates and handleConnRead on the loop thread, in
// event order per connection.

#include <glog/logging.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/interface/tcp_interface.h"
#include "net/net_common.h"
#include "net/net_states.h"
#include "net/state_wait.h"

namespace net_detail {

// Whether an implementation hands one broadcast to all its connections at
// once (Broadcast(Buffer)) rather than one Write per connection.
template <typename S, typename = void>
struct HasBroadcast : std::false_type {};
template <typename S>
struct HasBroadcast<S, std::void_t<decltype(std::declval<S&>().Broadcast(std::declval<Buffer>()))>>
    : std::true_type {};

}  // namespace net_detail

using HandleServerState = std::function<void(ServerState, Error)>;
using HandleServerConnStates = std::function<void(std::string, ConnectionState, Error)>;
using HandleServerConnRead = std::function<void(std::string, Buffer)>;

template <typename T_IServer>
class TcpServer {
 public:
  // How long destruction waits for the listening socket to close.
  static constexpr double kCloseSyncTimeoutSec = 5.0;

  // Makes the implementation (its loop thread starts now). `maxConn` is the
  // listen backlog; it does not limit the number of connections.
  TcpServer(const std::string& addr, int port, int maxConn, const std::string& tips)
      : server(std::make_unique<T_IServer>()), addr(addr), port(port), maxConn(maxConn), tips(tips) {
    server->SetHandleListen([this](Error err) { OnListen(std::move(err)); });
    server->SetHandleClose([this](Error err) { OnClose(std::move(err)); });
    server->SetHandleNewConn([this](std::string connId, Error err) { OnNewConn(connId, std::move(err)); });
    server->SetHandleCloseConn([this](std::string connId, Error err) { OnCloseConn(connId, std::move(err)); });
    server->SetHandleConnWrite([this](std::string connId, Error err) { OnConnWrite(connId, std::move(err)); });
    server->SetHandleConnRead(
        [this](std::string connId, Error err, Buffer buf) { OnConnRead(connId, std::move(err), std::move(buf)); });
  }

  // Not on the loop thread (not from a handler), not concurrently with any
  // other call. See StopServer.
  virtual ~TcpServer() { StopServer(); }

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Owner's thread, before Listen.
  void SetAddr(const std::string& a) { addr = a; }
  const std::string& GetAddr() const { return addr; }
  void SetPort(int p) { port = p; }
  int GetPort() const { return port; }

  // Owner's thread, once, before Listen.
  void SetHandleStates(HandleServerState h) { handleStates = std::move(h); }
  void SetHandleConnStates(HandleServerConnStates h) { handleConnStates = std::move(h); }
  void SetHandleConnRead(HandleServerConnRead h) { handleConnRead = std::move(h); }

  // Any thread.
  ServerState GetState() const {
    RLock lock(stateMutex);
    return state;
  }
  bool IsRunning() const { return CheckIsRunning(GetState()); }

  // Any thread. False while Listen or Listening. Otherwise reports Listen on
  // this thread and starts listening; Listening or ListenFailed follows. Call
  // it in Closed: after ListenFailed the socket is still open and a Listen
  // before Close() fails again with "EBUSY".
  bool Listen() {
    {
      WLock lock(stateMutex);
      if (CheckIsRunning(state)) return false;
      state = ServerState::Listen;
    }
    NotifyState(ServerState::Listen, MakeSuccess());
    server->Listen(addr, port, maxConn);
    return true;
  }

  // Any thread. False while Closed or Closing. Otherwise reports Closing on
  // this thread and closes the listening socket only; Closed follows.
  // Accepted connections stay open.
  bool Close() {
    {
      WLock lock(stateMutex);
      if (state == ServerState::Closed || state == ServerState::Closing) return false;
      state = ServerState::Closing;
    }
    NotifyState(ServerState::Closing, MakeSuccess());
    server->Close();
    return true;
  }

  // Any thread. False unless Listen or Listening (or `buf` is null);
  // otherwise queued for the connection, the outcome arriving via OnConnWrite.
  bool Write(const ConnId& connId, Buffer buf) {
    if (!buf || !IsRunning()) return false;
    server->Write(connId, std::move(buf));
    return true;
  }

  // Any thread. The same Buffer (not a copy) to every Connected connection.
  // False unless Listen or Listening (or `buf` is null).
  // Broadcasts from several threads reach every connection in one and the
  // same order. An implementation with Broadcast(Buffer) takes the frame once
  // for all connections and may make the caller wait while its hand-off is
  // full (never on the loop thread; see ServerImpl::Broadcast). Otherwise
  // each broadcast queues all its writes before the next may start
  // (recursive, since a handler on the loop thread may broadcast again).
  bool Write(Buffer buf) {
    if (!buf || !IsRunning()) return false;
    if constexpr (net_detail::HasBroadcast<T_IServer>::value) {
      return static_cast<T_IServer*>(server.get())->Broadcast(std::move(buf));
    }
    std::lock_guard<std::recursive_mutex> order(broadcastMutex);
    for (const ConnId& connId : GetConns(ConnectionState::Connected)) server->Write(connId, buf);
    return true;
  }

  // Any thread. The connections whose recorded state is `find_state`.
  std::vector<ConnId> GetConns(ConnectionState find_state) const {
    std::vector<ConnId> out;
    RLock lock(connStatesMutex);
    for (const auto& entry : connStates) {
      if (entry.second == find_state) out.push_back(entry.first);
    }
    return out;
  }

  // Any thread but the loop thread: Close(), then wait for Closed.
  bool CloseSync(double timeout_sec) {
    Close();
    return WaitForState(ServerState::Closed, timeout_sec);
  }

  // Any thread but the loop thread; blocks at most `timeout_sec`.
  bool WaitForState(ServerState s, double timeout_sec) { return WaitForStates({s}, timeout_sec) == s; }

  // Any thread but the loop thread. Polls every 10 ms; the limit (1000 x
  // timeout_sec ms, truncated) is tested first, and the state at the limit is
  // returned.
  ServerState WaitForStates(const std::set<ServerState>& states, double timeout_sec) {
    return net_detail::WaitForStates(states, timeout_sec, [this] { return GetState(); });
  }

 protected:
  // Reactions to the implementation's outcomes, loop thread only.
  virtual void OnListen(Error err) {
    const ServerState next = err->first != 0 ? ServerState::ListenFailed : ServerState::Listening;
    {
      // A Close() made meanwhile has the last word: its Closed follows.
      WLock lock(stateMutex);
      if (state != ServerState::Listen) return;
      state = next;
    }
    LOG_IF(WARNING, err->first != 0) << "Listen " << tips << " " << addr << ":" << port << " " << ToString(err);
    NotifyState(next, err);
  }

  virtual void OnClose(Error err) { SetState(ServerState::Closed, std::move(err)); }

  virtual void OnNewConn(const ConnId& connId, Error err) {
    const ConnectionState s = err->first == 0 ? ConnectionState::Connected : ConnectionState::ConnFailed;
    SetConnState(connId, s, std::move(err));
  }

  virtual void OnCloseConn(const ConnId& connId, Error err) {
    SetConnState(connId, ConnectionState::Closed, std::move(err));
  }

  virtual void OnConnWrite(const ConnId& connId, Error err) {
    if (err->first == 0) return;
    SetConnState(connId, ConnectionState::Shutdown, err);
    server->Close(connId);
  }

  virtual void OnConnRead(const ConnId& connId, Error err, Buffer buf) {
    if (err->first != 0) {
      SetConnState(connId, ConnectionState::Shutdown, err);
      server->Close(connId);
      return;
    }
    if (handleConnRead) Guard("handleConnRead", [&] { handleConnRead(connId, std::move(buf)); });
  }

  // Stores the listener state, then reports it outside the lock.
  void SetState(ServerState s, Error err) {
    {
      WLock lock(stateMutex);
      state = s;
    }
    NotifyState(s, std::move(err));
  }

  // Records a connection's state, then reports it outside the lock. Only an
  // accepted connection creates an entry; Closed and ConnFailed remove it,
  // and any other state only updates an entry that exists, so outcomes for
  // connections already gone (or never accepted) leave nothing behind.
  void SetConnState(const ConnId& connId, ConnectionState s, Error err) {
    {
      WLock lock(connStatesMutex);
      auto it = connStates.find(connId);
      if (s == ConnectionState::Closed || s == ConnectionState::ConnFailed) {
        if (it != connStates.end()) connStates.erase(it);
      } else if (it != connStates.end()) {
        it->second = s;
      } else if (s == ConnectionState::Connected) {
        connStates.emplace(connId, s);
      }
    }
    if (handleConnStates) Guard("handleConnStates", [&] { handleConnStates(connId, s, std::move(err)); });
  }

  // The shutdown sequence, idempotent: close the listener (reporting Closing
  // and Closed, waiting at most kCloseSyncTimeoutSec) when it runs, then
  // release the implementation, which closes every accepted connection on
  // its loop thread without reporting, waits for them, and stops the loop.
  // No reaction or handler runs after it returns. A derived class that
  // overrides a reaction calls it first thing in its own destructor, so that
  // no reaction runs on a half-destroyed object.
  void StopServer() {
    if (!server) return;
    if (IsRunning()) CloseSync(kCloseSyncTimeoutSec);
    // Deleted while `server` still points at it: until its destructor has
    // silenced it, outcomes keep arriving on the loop thread and the
    // reactions call back into it (reset() would null the pointer first).
    delete server.get();
    server.release();
  }

 private:
  void NotifyState(ServerState s, Error err) {
    if (handleStates) Guard("handleStates", [&] { handleStates(s, std::move(err)); });
  }

  // Handlers never let an exception escape onto the loop thread.
  template <typename F>
  void Guard(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      LOG(ERROR) << what << " " << tips << " threw: " << e.what();
    } catch (...) {
      LOG(ERROR) << what << " " << tips << " threw";
    }
  }

 protected:
  // Released by StopServer before any other member goes, so no outcome can
  // reach a member that is already gone.
  std::unique_ptr<IServer> server;
  std::string addr;
  int port;
  int maxConn;
  std::string tips;

 private:
  ServerState state = ServerState::Closed;
  mutable Mutex stateMutex;
  HandleServerState handleStates;
  HandleServerConnStates handleConnStates;
  HandleServerConnRead handleConnRead;
  std::map<ConnId, ConnectionState> connStates;
  mutable Mutex connStatesMutex;
  std::recursive_mutex broadcastMutex;
};
