#pragma once

// The simulated broker: every server the gateway talks to, on loopback, for
// tests and local runs. Today the trade server and the quote-request server
// (the same protocol, one SimTradeServer each); the push platform and the
// platform's HTTPS API belong here too, each as a server of its own beside
// these, sharing the key set.
//
// Threads: Start and Stop on the owner's thread; the servers' own contracts
// otherwise.

#include <memory>
#include <string>

#include "sim_keys.h"
#include "sim_trade_server.h"

namespace qvsim {

class SimBroker {
 public:
  explicit SimBroker(const SimKeys& keys);
  ~SimBroker();

  // Listens on host (loopback only) for both servers; a port 0 picks a free
  // one. False when either could not listen.
  bool Start(const std::string& host, int tradePort, int quotePort);
  void Stop();

  SimTradeServer& Trade() { return *trade; }
  SimTradeServer& Quote() { return *quote; }

 private:
  std::unique_ptr<SimTradeServer> trade;
  std::unique_ptr<SimTradeServer> quote;
};

// Whether `host` is an IPv4 loopback address (127.0.0.0/8): the only
// addresses the simulated broker listens on.
bool IsLoopbackHost(const std::string& host);

}  // namespace qvsim
