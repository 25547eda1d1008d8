// The link skeleton shared by the upstream connections, through a minimal
// protocol of its own: every received chunk is one frame.

#include "QVRazozProxyLink.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_net.h"
#include "support/wait_until.h"

namespace {

using DEVezoROR::QVRazozProxyLink;
using DEVezoROR::RazozStatus;
using testsupport::WaitUntil;

// Deadline of every wait: generous, since sanitizer builds under parallel
// load pause whole processes for seconds.
bool Eventually(const std::function<bool()>& cond) { return WaitUntil(cond, std::chrono::seconds(20)); }

class TestLink : public QVRazozProxyLink {
 public:
  TestLink() : QVRazozProxyLink("TestLink") {}
  ~TestLink() override { Cleanup(); }

  void SendHeartbeat() override { ++heartbeats; }
  // The init answer of the connection `gen` arrives.
  bool Answer(uint64_t gen) {
    return CompleteInit(gen, [&] {
      installed = gen;
      heartbeatTime = 100;
    });
  }

  std::atomic<int> heartbeats{0};
  std::atomic<int> inits{0};
  std::atomic<uint64_t> initGen{0};
  std::atomic<uint64_t> installed{0};
  std::atomic<int> resets{0};
  std::mutex mutex;
  std::string received;

 protected:
  FrameCut CutFrame(const char*, size_t size, size_t* frameLen) const override {
    *frameLen = size;
    return FrameCut::Complete;
  }
  void OnFrame(Buffer frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.append(frame->data(), frame->size());
  }
  void ResetLink(ConnectionState, const Error&) override { ++resets; }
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
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return conns.empty() ? "" : conns.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return conns.size();
  }

  // Before the server: its loop thread reports into them until it is gone.
  std::mutex mutex;
  std::vector<std::string> conns;
  qvsim::SimTcpServer server{"127.0.0.1", 0, 16, "peer"};
  int port = -1;
};

TEST(QVRazozProxyLink, AnInitAnswerOfAnEarlierConnectionChangesNothing) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  std::atomic<int> netErrors{0};
  TestLink link;
  link.SetHeartbeatTick(20);
  link.SetHandleNetError([&] { ++netErrors; });

  link.Run(peer.Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return link.inits == 1 && peer.Count() == 1; }));
  const uint64_t first = link.initGen;

  // The link is lost and opened again before the first init answer is taken.
  peer.server.CloseConn(peer.Last());
  ASSERT_TRUE(Eventually([&] { return netErrors == 1; }));
  EXPECT_EQ(link.GetStatus(), RazozStatus::Closed);
  link.Run(peer.Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return link.inits == 2; }));
  const uint64_t second = link.initGen;
  EXPECT_NE(first, second);

  EXPECT_FALSE(link.Answer(first));
  EXPECT_EQ(link.GetStatus(), RazozStatus::WaitForInit);
  EXPECT_EQ(link.installed, 0u);

  EXPECT_TRUE(link.Answer(second));
  EXPECT_EQ(link.GetStatus(), RazozStatus::Inited);
  EXPECT_EQ(link.installed, second);
  ASSERT_TRUE(Eventually([&] { return link.heartbeats >= 2; }));

  // Once closing, not even the current answer counts.
  link.Close();
  EXPECT_FALSE(link.Answer(second));
  ASSERT_TRUE(link.WaitFor(RazozStatus::Closed, 5, RazozStatus::WaitForClose));
  EXPECT_EQ(netErrors, 1);
  const int beats = link.heartbeats;
  // The timer is stopped with the link: no heartbeat while Closed (the tick
  // would only log), and a fresh connection starts it only with its answer.
  link.Run(peer.Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return link.inits == 3; }));
  EXPECT_EQ(link.GetStatus(), RazozStatus::WaitForInit);
  EXPECT_EQ(link.heartbeats, beats);
}

TEST(QVRazozProxyLink, HandsReceivedBytesToTheProtocolInArrivalOrder) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  TestLink link;
  link.Run(peer.Addr(), "t");
  ASSERT_TRUE(Eventually([&] { return link.inits == 1; }));
  ASSERT_TRUE(link.Answer(link.initGen));
  // The link may see its connection before the peer's server has recorded it.
  ASSERT_TRUE(Eventually([&] { return peer.Count() == 1; }));
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk = std::to_string(i) + ",";
    expected += chunk;
    ASSERT_TRUE(peer.server.Write(peer.Last(), MakeBuffer(chunk)));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(link.mutex);
    return link.received.size() == expected.size();
  }));
  std::lock_guard<std::mutex> lock(link.mutex);
  EXPECT_EQ(link.received, expected);
}

// The receive buffer: frames are cut where they lie, one after the other,
// without moving the bytes behind them for every frame.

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

TEST(QVRazozProxyLinkRecv, CutsEachFrameWhereItLiesWithoutMovingTheRest) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  FixedFrameLink link;
  link.Run(peer.Addr(), "t");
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
