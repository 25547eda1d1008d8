#pragma once

// Raw socket interfaces of the network layer. Implementations report every
// outcome through the handlers below, on their own loop thread.

#include <functional>
#include <string>

#include "net/net_common.h"

// Connect, close and write outcome of a client; listen and close outcome of a server.
using HandleSocket = std::function<void(Error)>;
// Read outcome of a client: an Error and the bytes read (empty on error or end).
using HandleRead = std::function<void(Error, Buffer)>;
// New-connection, closed-connection and write outcome of a server's connection.
using HandleConn = std::function<void(std::string, Error)>;
// Read outcome of a server's connection.
using HandleConnRead = std::function<void(std::string, Error, Buffer)>;

class IClient {
 public:
  virtual ~IClient() = default;

  // `ip` is IPv4 dotted text or a host name. Thread-safe; the outcome arrives
  // through handleConnect on the loop thread.
  virtual void Connect(const std::string& ip, int port) = 0;
  // Thread-safe; handleClose reports once the socket is closed.
  virtual void Close() = 0;
  // Thread-safe; handleWrite reports once per write, writes leave in order.
  virtual void Write(Buffer buf) = 0;

  // Installed once, before the first Connect, never concurrently with socket work.
  virtual void SetHandleConnect(HandleSocket h) { handleConnect = std::move(h); }
  virtual void SetHandleClose(HandleSocket h) { handleClose = std::move(h); }
  virtual void SetHandleWrite(HandleSocket h) { handleWrite = std::move(h); }
  virtual void SetHandleRead(HandleRead h) { handleRead = std::move(h); }

 protected:
  HandleSocket handleConnect;
  HandleSocket handleClose;
  HandleSocket handleWrite;
  HandleRead handleRead;
};

// The raw listening side: one listening socket and the connections it
// accepted, each named by a ConnId. Every outcome is reported through the
// handlers below on the implementation's loop thread.
class IServer {
 public:
  virtual ~IServer() = default;

  // `ip` must be IPv4 dotted text; `maxConn` is the listen backlog. Thread-safe;
  // the outcome arrives through handleListen.
  virtual void Listen(const std::string& ip, int port, int maxConn) = 0;
  // Closes the listening socket only; accepted connections stay open.
  // Thread-safe; handleClose reports once the socket is closed.
  virtual void Close() = 0;
  // Closes one accepted connection. Thread-safe; handleCloseConn reports once
  // it is closed; an unknown ConnId is ignored.
  virtual void Close(const ConnId& connId) = 0;
  // Thread-safe; the outcome arrives through handleConnWrite. Writes to one
  // connection leave in the order they were made.
  virtual void Write(const ConnId& connId, Buffer buf) = 0;

  // Installed once, before Listen, never concurrently with socket work.
  virtual void SetHandleListen(HandleSocket h) { handleListen = std::move(h); }
  virtual void SetHandleClose(HandleSocket h) { handleClose = std::move(h); }
  virtual void SetHandleNewConn(HandleConn h) { handleNewConn = std::move(h); }
  virtual void SetHandleCloseConn(HandleConn h) { handleCloseConn = std::move(h); }
  virtual void SetHandleConnWrite(HandleConn h) { handleConnWrite = std::move(h); }
  virtual void SetHandleConnRead(HandleConnRead h) { handleConnRead = std::move(h); }

 protected:
  HandleSocket handleListen;
  HandleSocket handleClose;
  HandleConn handleNewConn;
  HandleConn handleCloseConn;
  HandleConn handleConnWrite;
  HandleConnRead handleConnRead;
};
