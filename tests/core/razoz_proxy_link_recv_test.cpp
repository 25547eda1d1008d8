// The link's receive buffer: frames are cut where they lie, one after the
// other, without moving the bytes behind them for every frame.

#include "QVRazozProxyLink.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_net.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxyLink;
using testsupport::WaitUntil;

bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond, std::chrono::seconds(20)); }

constexpr size_t kFrameLen = 8;

// Fixed frames of kFrameLen bytes; the first frame is held until the whole
// burst has arrived, so that every later frame is cut out of a full buffer.
class FixedFrameLink : public QVRazozProxyLink {
 public:
  FixedFrameLink() : QVRazozProxyLink("FixedFrameLink") {}
  ~FixedFrameLink() override { Cleanup(); }

  void SendHeartbeat() override {}
  bool Answer(uint64_t gen) {
    return CompleteInit(gen, [] {});
  }

  std::atomic<int> inits{0};
  std::atomic<uint64_t> initGen{0};
  std::atomic<size_t> holdUntilBuffered{0};
  std::mutex mutex;
  std::string received;
  std::vector<const char*> cutAt;  // where each whole frame was cut

 protected:
  FrameCut CutFrame(const char* data, size_t size, size_t* frameLen) const override {
    if (size < kFrameLen) return FrameCut::Incomplete;
    *frameLen = kFrameLen;
    std::lock_guard<std::mutex> lock(const_cast<FixedFrameLink*>(this)->mutex);
    const_cast<FixedFrameLink*>(this)->cutAt.push_back(data);
    return FrameCut::Complete;
  }
  void OnFrame(Buffer frame) override {
    const size_t hold = holdUntilBuffered.exchange(0);
    if (hold > 0) Eventually([&] { return GetBufferSize() >= hold; });
    std::lock_guard<std::mutex> lock(mutex);
    received.append(frame->data(), frame->size());
  }
  void ResetLink(ConnectionState, const Error&) override {}
  void StartInit(uint64_t gen) override {
    initGen = gen;
    ++inits;
  }
  void CleanupPending() override {}
};

struct Peer {
  Peer() {
    server.SetHandleConnStates([this](std::string id, ConnectionState s, Error) {
      std::lock_guard<std::mutex> lock(mutex);
      if (s == ConnectionState::Connected) conns.push_back(id);
    });
    port = qvsim::ListenOn(server, "127.0.0.1", 0);
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return conns.empty() ? "" : conns.back();
  }

  std::mutex mutex;
  std::vector<std::string> conns;
  qvsim::SimTcpServer server{"127.0.0.1", 0, 16, "peer"};
  int port = -1;
};

TEST(QVRazozProxyLinkRecv, CutsEachFrameWhereItLiesWithoutMovingTheRest) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  FixedFrameLink link;
  link.Run("127.0.0.1:" + std::to_string(peer.port), "t");
  ASSERT_TRUE(Eventually([&] { return link.inits == 1; }));
  ASSERT_TRUE(link.Answer(link.initGen));
  ASSERT_TRUE(Eventually([&] { return !peer.Last().empty(); }));

  constexpr size_t kFrames = 20000;
  std::string burst;
  for (size_t i = 0; i < kFrames; ++i) {
    std::string f = std::to_string(i);
    f.resize(kFrameLen, '.');
    burst += f;
  }
  link.holdUntilBuffered = burst.size() - kFrameLen;
  ASSERT_TRUE(peer.server.Write(peer.Last(), MakeBuffer(burst)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(link.mutex);
    return link.received.size() == burst.size();
  }));
  std::lock_guard<std::mutex> lock(link.mutex);
  EXPECT_EQ(link.received, burst);
  // Consecutive cuts from the same buffer: the next frame lies right behind
  // the one before; erasing each frame would show the same start every time.
  size_t inPlace = 0;
  for (size_t i = 1; i < link.cutAt.size(); ++i) inPlace += link.cutAt[i] == link.cutAt[i - 1] + kFrameLen;
  EXPECT_GT(inPlace, kFrames / 2);
}

}  // namespace
