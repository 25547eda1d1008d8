#pragma once

// Puts a TcpServer (or an HttpServer, which is one) to listen on a free
// loopback port for a test.

#include "net/net_states.h"
#include "support/loopback.h"

namespace testsupport {

// Listens on a free loopback port, with a few attempts in case another
// process takes the port in between. Returns the port, or -1. Each wait is
// bounded by `wait_sec`.
template <typename Server>
int ListenOnFreePort(Server& s, double wait_sec = 5.0) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.SetPort(PickFreePort());
    if (!s.Listen()) return -1;
    if (s.WaitForStates({ServerState::Listening, ServerState::ListenFailed}, wait_sec) == ServerState::Listening) {
      return s.GetPort();
    }
    s.CloseSync(wait_sec);
  }
  return -1;
}

}  // namespace testsupport
