#pragma once

// What the tests of the upstream links share: one key set per test program,
// the record of what a link reported to its owner, the book of reply
// callbacks, and opening a link against a simulated server.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QVProtocolDefine.h"
#include "net/net_common.h"
#include "sim_keys.h"
#include "support/wait_until.h"

namespace testsupport {

// Deadline of every wait: generous, since sanitizer builds under parallel
// load pause whole processes for seconds.
inline bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond, std::chrono::seconds(20)); }

// One matching key set for the gateway and the simulated broker, made once
// per test program.
inline qvsim::SimKeySet& SharedKeys() {
  static qvsim::SimKeySet keys = qvsim::GenerateKeySet();
  return keys;
}

// What a link reported to its owner. Outlives the link.
struct LinkEvents {
  std::atomic<int> runError{0}, netError{0}, initError{0}, sendHeartbeat{0}, heartbeatTimeout{0}, loginTimeout{0},
      tradeLoginTimeout{0};
  std::mutex mutex;
  std::vector<Buffer> pushes;
  // Set by a test to hold the push handler (the receive worker) until released.
  std::atomic<bool> holdPushes{false};
  std::atomic<bool> pushHeld{false};
  // Set by a reply callback; a login or trade-login time-out handler that
  // runs while it is still false clears answeredFirst.
  std::atomic<bool> answered{false};
  std::atomic<bool> answeredFirst{true};

  size_t PushCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.size();
  }
  Buffer Push(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return pushes.at(i);
  }
};

// Installs handlers on `link` that record into `events`.
template <typename Link>
void RecordLinkEvents(Link& link, LinkEvents& events) {
  link.SetHandleRunError([&events] { ++events.runError; });
  link.SetHandleNetError([&events] { ++events.netError; });
  link.SetHandleInitError([&events] { ++events.initError; });
  link.SetHandleSendHeartbeat([&events] { ++events.sendHeartbeat; });
  link.SetHandleHeartbeatTimeout([&events] { ++events.heartbeatTimeout; });
  link.SetHandleLoginTimeout([&events] {
    if (!events.answered) events.answeredFirst = false;
    ++events.loginTimeout;
  });
  link.SetHandleTradeLoginTimeout([&events] {
    if (!events.answered) events.answeredFirst = false;
    ++events.tradeLoginTimeout;
  });
  link.SetHandleProxyPush([&events](Buffer buf) {
    {
      std::lock_guard<std::mutex> lock(events.mutex);
      events.pushes.push_back(buf);
    }
    if (events.holdPushes) {
      events.pushHeld = true;
      // Bounded: a test that forgets to release cannot hang the suite.
      Eventually([&events] { return !events.holdPushes.load(); });
    }
  });
}

// Run and wait for Inited.
template <typename Link>
bool OpenLink(Link& link, const std::string& addr, const std::string& token) {
  link.Run(addr, token);
  return link.WaitFor(DEVezoROR::RazozStatus::Inited, 10, DEVezoROR::RazozStatus::WaitForInit);
}

// Close, wait for Closed, open again.
template <typename Link>
bool ReopenLink(Link& link, const std::string& addr, const std::string& token) {
  link.Close();
  if (!link.WaitFor(DEVezoROR::RazozStatus::Closed, 5, DEVezoROR::RazozStatus::WaitForClose)) return false;
  return OpenLink(link, addr, token);
}

// The outcomes of reply callbacks by key, as each test's Reply type holds
// them; every call is counted.
template <typename Reply>
class ReplyBook {
 public:
  template <typename Fill>
  void Record(const std::string& key, Fill fill) {
    std::lock_guard<std::mutex> lock(mutex);
    Reply& r = replies[key];
    ++r.calls;
    ++total;
    fill(r);
  }
  int Total() {
    std::lock_guard<std::mutex> lock(mutex);
    return total;
  }
  Reply Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return replies[key];
  }
  std::map<std::string, Reply> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return replies;
  }

 private:
  std::mutex mutex;
  std::map<std::string, Reply> replies;
  int total = 0;
};

}  // namespace testsupport
