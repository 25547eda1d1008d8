/*
 * Ties the four simulated servers together: both trade-protocol servers and the push server listen
 * first, then the platform is given their addresses and listens last.
 */
#include "sim_broker.h"

#include <arpa/inet.h>

#include "hq/request/GetBasicQotRequest.pb.h"
#include "hq/response/BasicQotResponse.pb.h"

namespace qvsim {

bool AnswerBasicQuotes(const PBRequest& req, PBResponse* res) {
  // Any other request type returns true with res left as it is.
  if (req.requestmsgtype() != HQBasicQotRequestMsgType) return true;
  BasicQotRequest ask;
  req.payload().UnpackTo(&ask);
  BasicQotResponse answer;
  for (const Security& security : ask.security()) {
    BasicQot* quote = answer.add_basicqot();
    *quote->mutable_security() = security;
    quote->set_lastprice(388.2);
    quote->set_lastcloseprice(385.0);
    quote->set_volume(1200);
  }
  res->mutable_payload()->PackFrom(answer);
  return true;
}

SimBroker::SimBroker(const SimKeys& keys)
    : trade(std::make_unique<SimTradeServer>(keys, "SimTradeServer")),
      quote(std::make_unique<SimTradeServer>(keys, "SimQuoteServer")),
      push(std::make_unique<SimPushServer>("SimPushServer")),
      platform(std::make_unique<SimPlatformServer>(keys)) {}

SimBroker::~SimBroker() { Stop(); }

bool SimBroker::Start(const std::string& host, int tradePort, int quotePort, int pushPort, int platformPort) {
  if (!IsLoopbackHost(host)) return false;
  // The && stops at the first server that fails, leaving the later ones unstarted; a result of 0
  // or below counts as failure.
  if (!(trade->Start(host, tradePort) > 0 && quote->Start(host, quotePort) > 0 && push->Start(host, pushPort) > 0)) {
    return false;
  }
  platform->SetServers(trade->Addr(), trade->Addr(), {quote->Addr()}, {push->Addr()});
  return platform->Start(host, platformPort);
}

void SimBroker::Stop() {
  // The platform first: nobody learns the addresses of servers that go.
  platform->Stop();
  trade->Stop();
  quote->Stop();
  push->Stop();
}

bool IsLoopbackHost(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace qvsim
