#include "sim_broker.h"

#include <arpa/inet.h>

namespace qvsim {

SimBroker::SimBroker(const SimKeys& keys)
    : trade(std::make_unique<SimTradeServer>(keys, "SimTradeServer")),
      quote(std::make_unique<SimTradeServer>(keys, "SimQuoteServer")),
      push(std::make_unique<SimPushServer>("SimPushServer")) {}

SimBroker::~SimBroker() { Stop(); }

bool SimBroker::Start(const std::string& host, int tradePort, int quotePort, int pushPort) {
  if (!IsLoopbackHost(host)) return false;
  return trade->Start(host, tradePort) > 0 && quote->Start(host, quotePort) > 0 && push->Start(host, pushPort) > 0;
}

void SimBroker::Stop() {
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
