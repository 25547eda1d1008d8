#pragma once

// The simulated broker: every server the gateway talks to, on loopback, for
// tests and local runs: the trade server and the quote-request server (the
// same protocol, one SimTradeServer each) and the quote-push platform
// (SimPushServer, which needs no keys); the platform's HTTPS API belongs here
// too, as a server of its own beside these, sharing the key set.
//
// Threads: Start and Stop on the owner's thread; the servers' own contracts
// otherwise.

#include <memory>
#include <string>

#include "sim_keys.h"
#include "sim_push_server.h"
#include "sim_trade_server.h"

namespace qvsim {

class SimBroker {
 public:
  explicit SimBroker(const SimKeys& keys);
  ~SimBroker();

  // Listens on host (loopback only) for every server; a port 0 picks a free
  // one. False when any could not listen.
  bool Start(const std::string& host, int tradePort, int quotePort, int pushPort = 0);
  void Stop();

  SimTradeServer& Trade() { return *trade; }
  SimTradeServer& Quote() { return *quote; }
  SimPushServer& Push() { return *push; }

 private:
  std::unique_ptr<SimTradeServer> trade;
  std::unique_ptr<SimTradeServer> quote;
  std::unique_ptr<SimPushServer> push;
};

// Whether `host` is an IPv4 loopback address (127.0.0.0/8): the only
// addresses the simulated broker listens on.
bool IsLoopbackHost(const std::string& host);

}  // namespace qvsim
