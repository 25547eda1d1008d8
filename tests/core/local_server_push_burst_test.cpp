// The push service under a burst: every program that reads keeps up and
// gets every frame in order, whatever the producer's pace and the log level,
// while the memory held for it stays bounded; and a flood of pushes while
// not listening is logged only now and then.

#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVRazozProxyServer.h"
#include "common/msg/Notify.pb.h"
#include "core/local_server_support.h"
#include "support/loopback.h"
#include "support/rss.h"
#include "support/sanitizers.h"
#include "support/wait_until.h"

#if QV_TEST_ASAN
// Freed frames would otherwise sit in the quarantine (256 MB by default) and
// count as resident memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace {

using DEVezoROR::QVRazozProxyServer;
using DEVezoROR::original::HEAD_LEN;
using DEVezoROR::original::MsgHead;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

#if QV_TEST_ASAN
// AddressSanitizer's redzones and quarantine roughly double what the same
// queues hold; an unbounded hand-off still grows far past this.
constexpr size_t kMaxRssGrowthBytes = 128u << 20;
#else
constexpr size_t kMaxRssGrowthBytes = 64u << 20;
#endif

using testsupport::RssBytes;

// Frame `seq` of a burst (~300 bytes), or a probe frame (seq < 0).
std::string FrameBytes(long seq) {
  PBNotify n;
  n.set_notifymsgtype(static_cast<NotifyMsgType>(20003));
  const std::string tag = seq < 0 ? "probe" : std::to_string(seq);
  n.set_notifyid(tag + ":" + std::string(120, static_cast<char>('a' + (seq < 0 ? 0 : seq % 26))));
  n.set_notifytime(1700000000000ULL + static_cast<uint64_t>(seq < 0 ? 0 : seq));
  const std::string body = n.SerializeAsString();
  MsgHead head;
  head.msgType = DEVezoROR::original::EN_MSGTYPE_PUSH;
  head.bodyLen = static_cast<int32_t>(body.size());
  std::string out(HEAD_LEN + body.size(), '\0');
  DEVezoROR::original::WriteMsgHead(head, &out[0]);
  std::memcpy(&out[HEAD_LEN], body.data(), body.size());
  return out;
}

// One program on the push port, reading at full speed on its own thread and
// checking each frame against the one expected next.
class Reader {
 public:
  Reader(int port, long frames) : fd(testsupport::ConnectLoopback(port)), total(frames) {
    thread = std::thread([this] { Run(); });
  }
  ~Reader() {
    stop = true;
    thread.join();
    if (fd >= 0) ::close(fd);
  }
  bool SawProbe() const { return sawProbe.load(); }
  long Got() const { return got.load(); }
  bool Done() const { return done.load(); }
  std::string Failure() const { return done.load() ? failure : std::string("still reading"); }

 private:
  void Run() {
    std::string in;
    std::vector<char> block(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + 170s;
    while (!stop.load() && got.load() < total && std::chrono::steady_clock::now() < deadline) {
      if (!testsupport::WaitReadable(fd, std::chrono::steady_clock::now() + 100ms)) continue;
      const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
      if (n <= 0) {
        failure = "connection ended after " + std::to_string(got.load()) + " frames";
        break;
      }
      in.append(block.data(), static_cast<size_t>(n));
      size_t off = 0;
      while (in.size() - off >= HEAD_LEN) {
        const MsgHead head = DEVezoROR::original::ReadMsgHead(in.data() + off);
        const size_t len = HEAD_LEN + static_cast<size_t>(head.bodyLen);
        if (in.size() - off < len) break;
        if (!sawBurst && in.compare(off, len, FrameBytes(-1)) == 0) {
          sawProbe = true;
        } else if (in.compare(off, len, FrameBytes(got.load())) == 0) {
          sawBurst = true;
          ++got;
        } else {
          failure = "frame " + std::to_string(got.load()) + " differs";
          done = true;
          return;
        }
        off += len;
      }
      in.erase(0, off);
    }
    if (failure.empty() && got.load() < total) failure = "only " + std::to_string(got.load()) + " frames";
    done = true;
  }

  int fd;
  const long total;
  std::atomic<bool> stop{false};
  std::atomic<bool> sawProbe{false};
  bool sawBurst = false;
  std::atomic<long> got{0};
  std::atomic<bool> done{false};
  std::string failure;
  std::thread thread;
};

// Sends `frames` frames to `programs` readers at minimum log level `level`.
void Burst(int level, int programs, long frames) {
  const int savedLevel = FLAGS_minloglevel;
  // The level is set while no service thread runs; the per-frame lines of
  // level 0 go to a discarded standard error.
  FLAGS_minloglevel = level;
  const int savedErr = ::dup(2);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ::dup2(devNull, 2);
  ::close(devNull);
  {
    auto server = std::make_unique<QVRazozProxyServer>(0, "TCP推送服务");
    int port = 0;
    for (int attempt = 0; attempt < 5 && !server->IsRunningSuccess(); ++attempt) {
      port = localtest::PickFreePort();
      server->Run("127.0.0.1:" + std::to_string(port));
      WaitUntil([&] { return !server->IsRunning() || server->IsRunningSuccess(); });
    }
    ASSERT_TRUE(server->IsRunningSuccess());
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < programs; ++i) readers.push_back(std::make_unique<Reader>(port, frames));
    // Probes until every program has one: from then on each is counted.
    auto allProbed = [&] {
      for (const auto& r : readers) {
        if (!r->SawProbe()) return false;
      }
      return true;
    };
    for (int attempt = 0; attempt < 500 && !allProbed(); ++attempt) {
      server->OnProxyPush(MakeBuffer(FrameBytes(-1)));
      WaitUntil(allProbed, 20ms);
    }
    ASSERT_TRUE(allProbed());

    const size_t rssBefore = RssBytes();
    for (long i = 0; i < frames; ++i) server->OnProxyPush(MakeBuffer(FrameBytes(i)));
    for (const auto& r : readers) {
      ASSERT_TRUE(WaitUntil([&] { return r->Done(); }, 180s));
    }
    const size_t rssAfter = RssBytes();
    for (size_t i = 0; i < readers.size(); ++i) {
      EXPECT_EQ(readers[i]->Got(), frames) << "program " << i << ": " << readers[i]->Failure();
    }
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory grows with every byte touched: there
    // the resident size says nothing about the queues.
    EXPECT_LT(rssAfter, rssBefore + kMaxRssGrowthBytes) << "before " << rssBefore << " after " << rssAfter;
#endif
    readers.clear();
    server.reset();
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  FLAGS_minloglevel = savedLevel;
}

TEST(PushBurst, TenProgramsGetEveryFrameInOrderWithBoundedMemoryAtLevelOne) { Burst(1, 10, 100000); }

TEST(PushBurst, TenProgramsGetEveryFrameInOrderWithBoundedMemoryAtLevelZero) { Burst(0, 10, 100000); }

TEST(PushBurst, OneProgramGetsSixHundredThousandFramesInOrderAtLevelOne) { Burst(1, 1, 600000); }

TEST(PushBurst, OneProgramGetsSixHundredThousandFramesInOrderAtLevelZero) { Burst(0, 1, 600000); }

TEST(PushBurst, LogsPushesWhileNotListeningOnlyNowAndThen) {
  localtest::LogCapture logs;
  QVRazozProxyServer server(0, "TCP推送服务");
  for (int i = 0; i < 1000; ++i) server.OnProxyPush(MakeBuffer(FrameBytes(i)));
  const auto lines = logs.Find("IsRunningSuccess=false");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].first, google::GLOG_WARNING);
  // One a second at most: a thousand pushes cannot take ten seconds.
  EXPECT_LT(lines.size(), 10u);
}

}  // namespace
