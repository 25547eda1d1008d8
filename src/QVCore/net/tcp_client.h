#pragma once

// A TCP client with a connection-state machine, over a raw socket
// implementation (TcpClient<ClientImpl>). It moves bytes; framing and
// reconnection are the owner's business.
//
// Threads: the owner's threads call Connect, Close, Write, CloseSync,
// GetState and WaitForState(s); the socket's loop thread runs all socket work
// and reports Connected, ConnFailed, Shutdown and Closed. Connecting and
// Closing are reported on the thread that called Connect or Close. Handlers
// run outside the state lock, so two reports may overlap (a Closing from the
// owner's thread while the loop thread reports Shutdown).
//
// States: Closed -> Connecting -> Connected | ConnFailed; Connected ->
// Shutdown (read error, end of stream, write error, among them -300
// "ENOBUFS" when a peer that stopped reading lets the socket's write queue
// pass its bound; the socket is then closed) -> Closed; any state but Closed and Closing -> Closing (owner's
// Close) -> Closed. Once Closing, the next state is Closed: outcomes of the
// socket being closed (a cancelled connect or write, a cancelled shutdown)
// are not reported as states of their own. Every check of the state and its
// change are one step under the lock.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "net/interface/tcp_interface.h"
#include "net/net_common.h"
#include "net/net_states.h"
#include "net/state_wait.h"

// State handler of the owner: the new state and the Error that caused it.
using HandleClientStates = std::function<void(ConnectionState, Error)>;
// Read handler of the owner: exactly the bytes of one read, in arrival order.
using HandleClientRead = std::function<void(Buffer)>;

template <typename T_IClient>
class TcpClient {
 public:
  // Any thread. Starts the socket's loop thread.
  TcpClient(const std::string& addr, int port, const std::string& tips)
      : client(std::make_unique<T_IClient>()), addr(addr), port(port), tips(tips) {
    client->SetHandleConnect([this](Error err) { OnConnect(std::move(err)); });
    client->SetHandleClose([this](Error err) { OnClose(std::move(err)); });
    client->SetHandleWrite([this](Error err) { OnWrite(std::move(err)); });
    client->SetHandleRead([this](Error err, Buffer buf) { OnRead(std::move(err), std::move(buf)); });
  }

  // Owner's thread, never the loop thread, never inside a handler. A client
  // that is Connecting or Connected is closed first (CloseSync(5)). The loop
  // thread is then stopped before any handler or buffer is freed; a socket
  // still open is closed there without further reports. A derived class that
  // overrides the On* operations must close and wait for Closed in its own
  // destructor, since those overrides are gone by the time this runs.
  virtual ~TcpClient() {
    if (CheckIsRunning(GetState())) CloseSync(5);
    // `client` is declared first and would be destroyed last, after the
    // handlers its loop thread calls, so it goes first. Not with reset():
    // that clears the pointer before the object is destroyed, while the loop
    // thread may still call through it until the object's destructor has
    // stopped that thread.
    delete client.get();
    client.release();
  }

  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Any thread; the owner sets them before Connect.
  void SetAddr(const std::string& a) {
    WLock lock(stateMutex);
    addr = a;
  }
  std::string GetAddr() const {
    RLock lock(stateMutex);
    return addr;
  }
  void SetPort(int p) {
    WLock lock(stateMutex);
    port = p;
  }
  int GetPort() const {
    RLock lock(stateMutex);
    return port;
  }

  // Installed once, before the first Connect; not thread-safe.
  void SetHandleStates(HandleClientStates h) { handleStates = std::move(h); }
  void SetHandleRead(HandleClientRead h) { handleRead = std::move(h); }

  // Any thread.
  ConnectionState GetState() const {
    RLock lock(stateMutex);
    return state;
  }
  bool IsRunning() const { return CheckIsRunning(GetState()); }

  // Any thread. Only a Closed client connects (a socket of any other state
  // is still alive); otherwise false and nothing changes. Reports Connecting
  // on this thread before the connect starts; Connected or ConnFailed follow
  // on the loop thread.
  bool Connect() {
    uint64_t myEpoch = 0;
    {
      WLock lock(stateMutex);
      if (state != ConnectionState::Closed) return false;
      state = ConnectionState::Connecting;
      myEpoch = ++epoch;
    }
    Report(ConnectionState::Connecting, MakeSuccess());
    WLock lock(stateMutex);
    // A Close while Connecting was reported has ended this attempt already.
    if (epoch != myEpoch) return true;
    client->Connect(addr, port);
    socketAlive = true;
    for (auto& buf : writesBeforeConnect) client->Write(std::move(buf));
    writesBeforeConnect.clear();
    return true;
  }

  // Any thread. False when Closed or Closing. Reports Closing on this thread;
  // Closed follows on the loop thread once the socket is closed (or at once
  // here when no socket was started yet).
  bool Close() {
    uint64_t myEpoch = 0;
    {
      WLock lock(stateMutex);
      if (state == ConnectionState::Closed || state == ConnectionState::Closing) return false;
      state = ConnectionState::Closing;
      myEpoch = ++epoch;
      writesBeforeConnect.clear();
    }
    Report(ConnectionState::Closing, MakeSuccess());
    {
      WLock lock(stateMutex);
      // Closed meanwhile by a close that was already under way, and perhaps
      // connected again: nothing left to do for this call.
      if (epoch != myEpoch || state != ConnectionState::Closing) return true;
      if (socketAlive) {
        client->Close();
        return true;
      }
      state = ConnectionState::Closed;
    }
    Report(ConnectionState::Closed, MakeSuccess());
    return true;
  }

  // Any thread; waits only for the state lock, never for the network. False
  // unless Connecting or Connected (or the Buffer is null). The Buffer is not copied and must not change until the
  // write is done. Writes from one thread leave in call order; a write made
  // while Connecting leaves once the connection is up. A write accepted for
  // one connection is never sent on a later one.
  bool Write(Buffer buf) {
    if (!buf) return false;
    WLock lock(stateMutex);
    if (!CheckIsRunning(state)) return false;
    if (socketAlive) {
      client->Write(std::move(buf));
    } else {
      // Connect has reported Connecting but not started the socket yet.
      writesBeforeConnect.push_back(std::move(buf));
    }
    return true;
  }

  // Owner's thread, not the loop thread (it would wait for itself).
  bool CloseSync(double timeout_sec) {
    Close();
    return WaitForState(ConnectionState::Closed, timeout_sec);
  }

  // Owner's thread, not the loop thread. Polls every 10 ms.
  bool WaitForState(ConnectionState s, double timeout_sec) { return WaitForStates({s}, timeout_sec) == s; }

  // The limit (1000 x timeout_sec ms, truncated) is tested before the state,
  // so a zero limit returns the current state at once; at the limit the
  // current state is returned whatever it is.
  ConnectionState WaitForStates(const std::set<ConnectionState>& states, double timeout_sec) {
    return net_detail::WaitForStates(states, timeout_sec, [this] { return GetState(); });
  }

 protected:
  // Socket outcomes, on the loop thread.
  virtual void OnConnect(Error err) {
    if (err->first != NetCode::kSuccess) {
      SetState(ConnectionState::ConnFailed, err, {ConnectionState::Connecting});
    } else {
      SetState(ConnectionState::Connected, MakeSuccess(), {ConnectionState::Connecting});
    }
  }

  virtual void OnClose(Error err) {
    bool changed = false;
    {
      WLock lock(stateMutex);
      socketAlive = false;
      changed = state != ConnectionState::Closed;
      state = ConnectionState::Closed;
    }
    if (changed) Report(ConnectionState::Closed, err);
  }

  virtual void OnWrite(Error err) {
    if (err->first == NetCode::kSuccess) return;
    if (SetState(ConnectionState::Shutdown, err, {ConnectionState::Connecting, ConnectionState::Connected})) {
      client->Close();
    }
  }

  virtual void OnRead(Error err, Buffer buf) {
    if (err->first != NetCode::kSuccess) {
      if (SetState(ConnectionState::Shutdown, err, {ConnectionState::Connecting, ConnectionState::Connected})) {
        client->Close();
      }
      return;
    }
    if (handleRead) handleRead(std::move(buf));
  }

  // Changes the state to `to` when it is one of `from` (one step under the
  // lock), then reports it outside the lock. Returns whether it changed.
  bool SetState(ConnectionState to, Error err, std::initializer_list<ConnectionState> from) {
    {
      WLock lock(stateMutex);
      if (std::find(from.begin(), from.end(), state) == from.end()) return false;
      state = to;
    }
    Report(to, std::move(err));
    return true;
  }

 private:
  void Report(ConnectionState s, Error err) {
    if (!handleStates) return;
    try {
      handleStates(s, std::move(err));
    } catch (const std::exception& e) {
      LOG(ERROR) << "TcpClient " << tips << ": state handler threw on " << ToString(s) << ": " << e.what();
    } catch (...) {
      LOG(ERROR) << "TcpClient " << tips << ": state handler threw on " << ToString(s);
    }
  }

  std::unique_ptr<IClient> client;
  std::string addr;
  int port;
  std::string tips;  // the owner's tag text; not used here
  ConnectionState state = ConnectionState::Closed;
  mutable Mutex stateMutex;
  HandleClientStates handleStates;
  HandleClientRead handleRead;

  // Guarded by stateMutex. `epoch` counts the owner's Connect and Close
  // calls, so that the second half of one can tell another one came between.
  // `socketAlive`: a connect was handed to the socket and its close has not
  // completed. `writesBeforeConnect`: writes accepted while Connecting was
  // being reported, handed on right after the connect (bounded by what the
  // owner writes during its own Connecting handler).
  uint64_t epoch = 0;
  bool socketAlive = false;
  std::vector<Buffer> writesBeforeConnect;
};
