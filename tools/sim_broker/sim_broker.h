#pragma once

// The simulated broker: every server the gateway talks to, on loopback, for
// tests and local runs: the trade server and the quote-request server (the
// same protocol, one SimTradeServer each) and the quote-push platform
// (SimPushServer, which needs no keys), and the platform's HTTPS API
// (SimPlatformServer: login, device binding and the server lists, which name
// the three servers above).
//
// Threads: Start and Stop on the owner's thread; the servers' own contracts
// otherwise.

#include <memory>
#include <string>

#include "sim_keys.h"
#include "sim_platform_server.h"
#include "sim_push_server.h"
#include "sim_trade_server.h"

namespace qvsim {

class SimBroker {
 public:
  explicit SimBroker(const SimKeys& keys);
  ~SimBroker();

  // Listens on host (loopback only) for every server; a port 0 picks a free
  // one. The platform then answers its server lists with the trade, quote
  // and push addresses listened on (the trade one also as the Hong Kong
  // one) until a test sets others. False when any could not listen.
  bool Start(const std::string& host, int tradePort, int quotePort, int pushPort = 0, int platformPort = 0);
  void Stop();

  SimTradeServer& Trade() { return *trade; }
  SimTradeServer& Quote() { return *quote; }
  SimPushServer& Push() { return *push; }
  SimPlatformServer& Platform() { return *platform; }

 private:
  std::unique_ptr<SimTradeServer> trade;
  std::unique_ptr<SimTradeServer> quote;
  std::unique_ptr<SimPushServer> push;
  std::unique_ptr<SimPlatformServer> platform;
};

// A quote-request server's answer to basic-quote requests (one made-up quote
// per security asked); every other request is echoed as by default.
bool AnswerBasicQuotes(const PBRequest& req, PBResponse* res);

// Whether `host` is an IPv4 loopback address (127.0.0.0/8): the only
// addresses the simulated broker listens on.
bool IsLoopbackHost(const std::string& host);

}  // namespace qvsim
