#pragma once

// Listening helpers shared by the simulated broker's servers.

#include <string>

#include "net/impl/libuv_tcp_server_impl.h"
#include "net/tcp_server.h"

namespace qvsim {

// The project's TCP server, plus closing one accepted connection on demand
// (to simulate a dropped link).
class SimTcpServer : public TcpServer<ServerImpl> {
 public:
  using TcpServer<ServerImpl>::TcpServer;
  ~SimTcpServer() override { StopServer(); }

  // Any thread while the server exists; an unknown id is ignored.
  void CloseConn(const ConnId& connId) {
    if (server) server->Close(connId);
  }
};

// A port on `host` that nobody listens on at this moment (0 on failure).
int PickFreePort(const std::string& host);

// Listens on `port`, or on a free port when it is 0 (a few attempts, in case
// another process takes the port in between). Returns the port listened on,
// or -1. Owner's thread.
int ListenOn(SimTcpServer& server, const std::string& host, int port);

}  // namespace qvsim
