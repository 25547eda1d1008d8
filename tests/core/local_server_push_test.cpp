// The TCP push service and the life cycle of a local service: fan-out of
// every notice to every program, byte-identical and in order, listening and
// closing, and the decoding of notices for the log.

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QVRazozProxyPushLog.h"
#include "QVRazozProxyServer.h"
#include "common/msg/Notify.pb.h"
#include "core/local_server_support.h"
#include "hq/notify/BasicQotNotify.pb.h"
#include "support/wait_until.h"
#include "tools/common.h"

namespace {

using DEVezoROR::QVRazozProxyServer;
using DEVezoROR::original::HEAD_LEN;
using DEVezoROR::original::MsgHead;
using localtest::Conn;
using localtest::LogCapture;
using testsupport::WaitUntil;

// One frame as the upstream connections hand it over.
Buffer Frame(int type, const std::string& id, uint64_t time_ms, const google::protobuf::Message* payload) {
  PBNotify n;
  n.set_notifymsgtype(static_cast<NotifyMsgType>(type));
  n.set_notifyid(id);
  n.set_notifytime(time_ms);
  if (payload) n.mutable_payload()->PackFrom(*payload);
  const std::string body = n.SerializeAsString();
  MsgHead head;
  head.msgType = DEVezoROR::original::EN_MSGTYPE_PUSH;
  head.bodyLen = static_cast<int32_t>(body.size());
  Buffer buf = MakeBuffer();
  buf->resize(HEAD_LEN + body.size());
  DEVezoROR::original::WriteMsgHead(head, buf->data());
  std::memcpy(buf->data() + HEAD_LEN, body.data(), body.size());
  return buf;
}

std::string Bytes(const Buffer& b) { return std::string(b->begin(), b->end()); }

class PushServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<QVRazozProxyServer>(0, "TCP推送服务");
    for (int attempt = 0; attempt < 5 && !server->IsRunningSuccess(); ++attempt) {
      port = localtest::PickFreePort();
      server->Run("127.0.0.1:" + std::to_string(port));
      WaitUntil([&] { return !server->IsRunning() || server->IsRunningSuccess(); });
    }
    ASSERT_TRUE(server->IsRunningSuccess());
  }

  // Connects `n` programs and waits until the service counts them.
  std::vector<std::unique_ptr<Conn>> Programs(int n, LogCapture& logs) {
    std::vector<std::unique_ptr<Conn>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Conn>(port));
    WaitUntil([&] { return static_cast<int>(logs.Find("connState=Connected").size()) >= n; });
    return out;
  }

  std::unique_ptr<QVRazozProxyServer> server;
  int port = 0;
};

TEST_F(PushServiceTest, HandsEveryNoticeToEveryProgramByteIdenticalAndInOrder) {
  LogCapture logs;
  auto programs = Programs(3, logs);
  // Programs write to the push port; nothing comes back for it.
  programs[0]->Send("hello, is anybody there?");

  BasicQotNotify quote;
  std::vector<Buffer> frames;
  for (int i = 0; i < 50; ++i) frames.push_back(Frame(20003, "n" + std::to_string(i), 1700000000000 + i, &quote));
  // Two upstream connections hand over at once.
  std::thread other([&] {
    for (int i = 0; i < 25; ++i) server->OnProxyPush(frames[2 * i + 1]);
  });
  for (int i = 0; i < 25; ++i) server->OnProxyPush(frames[2 * i]);
  other.join();

  size_t total = 0;
  for (const auto& f : frames) total += f->size();
  std::string first;
  for (size_t p = 0; p < programs.size(); ++p) {
    ASSERT_TRUE(programs[p]->ReadAtLeast(total)) << p;
    const std::string got = programs[p]->Take(total);
    if (p == 0) first = got;
    EXPECT_EQ(got, first) << "program " << p;
  }
  // Whole frames, each upstream's notices in the order handed over.
  size_t off = 0;
  int lastEven = -2, lastOdd = -1;
  for (size_t k = 0; k < frames.size(); ++k) {
    const MsgHead head = DEVezoROR::original::ReadMsgHead(first.data() + off);
    const size_t len = HEAD_LEN + static_cast<size_t>(head.bodyLen);
    PBNotify n;
    ASSERT_TRUE(n.ParseFromArray(first.data() + off + HEAD_LEN, head.bodyLen));
    const int i = std::stoi(n.notifyid().substr(1));
    EXPECT_EQ(first.substr(off, len), Bytes(frames[static_cast<size_t>(i)]));
    if (i % 2 == 0) {
      EXPECT_GT(i, lastEven);
      lastEven = i;
    } else {
      EXPECT_GT(i, lastOdd);
      lastOdd = i;
    }
    off += len;
  }
  EXPECT_EQ(off, total);
}

TEST_F(PushServiceTest, DropsNoticesWhileNotListeningAndResumesForConnectedPrograms) {
  LogCapture logs;
  auto programs = Programs(1, logs);
  const Buffer before = Frame(20003, "before", 1, nullptr);
  server->OnProxyPush(before);
  ASSERT_TRUE(programs[0]->ReadAtLeast(before->size()));
  EXPECT_EQ(programs[0]->Take(before->size()), Bytes(before));

  server->Close();
  EXPECT_FALSE(server->IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return !logs.Find("ConnectionState=Closed").empty(); }));
  server->OnProxyPush(Frame(20003, "dropped", 2, nullptr));
  size_t dropped = 0;
  for (const auto& line : logs.Find("OnProxyPush ")) dropped += line.second.find("IsRunningSuccess=false") != std::string::npos;
  EXPECT_EQ(dropped, 1u);

  // Listening again: the program that stayed connected gets pushes again.
  server->Run("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return server->IsRunningSuccess(); }));
  const Buffer after = Frame(20003, "after", 3, nullptr);
  server->OnProxyPush(after);
  ASSERT_TRUE(programs[0]->ReadAtLeast(after->size()));
  EXPECT_EQ(programs[0]->Take(after->size()), Bytes(after));
}

TEST_F(PushServiceTest, NeverWritesAFrameWhoseHeadDoesNotMatchItsBody) {
  LogCapture logs;
  auto programs = Programs(1, logs);
  Buffer shortBuf = MakeBuffer(std::string(100, 'x'));
  Buffer lying = Frame(20003, "x", 1, nullptr);
  lying->push_back('!');
  server->OnProxyPush(shortBuf);
  server->OnProxyPush(lying);
  server->OnProxyPush(nullptr);
  const Buffer good = Frame(20003, "good", 1, nullptr);
  server->OnProxyPush(good);
  ASSERT_TRUE(programs[0]->ReadAtLeast(good->size()));
  EXPECT_EQ(programs[0]->Take(good->size()), Bytes(good));
  EXPECT_EQ(logs.Find("malformed frame dropped").size(), 3u);
}

// A listening push service made while the minimum log level is `level`. The
// level is only changed while no service thread runs (the logging library
// reads it on every thread).
std::unique_ptr<QVRazozProxyServer> ListeningAtLevel(int level) {
  FLAGS_minloglevel = level;
  auto s = std::make_unique<QVRazozProxyServer>(0, "TCP推送服务");
  for (int attempt = 0; attempt < 5 && !s->IsRunningSuccess(); ++attempt) {
    s->Run("127.0.0.1:" + std::to_string(localtest::PickFreePort()));
    WaitUntil([&] { return !s->IsRunning() || s->IsRunningSuccess(); });
  }
  return s;
}

TEST(PushServiceLog, DecodesNoticesForTheLogOnlyAtTheLowestLevel) {
  const int savedLevel = FLAGS_minloglevel;
  LogCapture logs;
  BasicQotNotify quote;
  auto quiet = ListeningAtLevel(1);
  ASSERT_TRUE(quiet->IsRunningSuccess());
  // Decoded, a type-0 notice would give an ERROR line, which level 1 shows.
  quiet->OnProxyPush(Frame(0, "quiet", 1, nullptr));
  quiet.reset();
  EXPECT_TRUE(logs.Find("推送pb2json").empty());

  auto server = ListeningAtLevel(0);
  ASSERT_TRUE(server->IsRunningSuccess());
  const int64_t ahead = Common::NowSinceEpoch_MS() + 250000;
  server->OnProxyPush(Frame(20003, "q1", static_cast<uint64_t>(ahead), &quote));
  server->OnProxyPush(Frame(0, "t0", 1, nullptr));
  server->OnProxyPush(Frame(20004, "wrong", 1, &quote));  // payload of another class
  Buffer notPb = MakeBuffer();
  {
    const std::string body = "\xff\xff\xff";
    MsgHead head;
    head.bodyLen = 3;
    notPb->resize(HEAD_LEN + 3);
    DEVezoROR::original::WriteMsgHead(head, notPb->data());
    std::memcpy(notPb->data() + HEAD_LEN, body.data(), 3);
  }
  server->OnProxyPush(notPb);
  server->OnProxyPush(Frame(20003, "u64", UINT64_MAX, &quote));
  // The lines are written by the push log's thread.
  ASSERT_TRUE(WaitUntil([&] { return logs.Find("推送pb2json").size() >= 4; }));

  const auto q1 = logs.Find("notifyid=q1 ");
  ASSERT_EQ(q1.size(), 1u);
  EXPECT_EQ(q1[0].first, google::GLOG_INFO);
  EXPECT_NE(q1[0].second.find("OnProxyPush TCP推送服务 127.0.0.1:"), std::string::npos);
  // About 250 s ahead of the local clock: a negative delay.
  EXPECT_NE(q1[0].second.find("delay=-2"), std::string::npos) << q1[0].second;
  EXPECT_NE(q1[0].second.find("payload=null"), std::string::npos) << q1[0].second;
  const auto t0 = logs.Find("notifyid=t0 ");
  ASSERT_EQ(t0.size(), 1u);
  EXPECT_EQ(t0[0].first, google::GLOG_ERROR);
  EXPECT_NE(t0[0].second.find("payload=未知推送，请更新pb"), std::string::npos);
  const auto wrong = logs.Find("notifyid=wrong ");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].first, google::GLOG_INFO);
  EXPECT_NE(wrong[0].second.find("payload=pb解包失败，请更新协议"), std::string::npos);
  EXPECT_EQ(logs.Find("推送pb2json").size(), 4u);  // nothing for the body that does not parse
  server.reset();
  FLAGS_minloglevel = savedLevel;
}

// The thread that delivers pushes must never wait for the log: while the
// log thread is stuck in one line, offers still return at once, the ones
// beyond the bound are counted and reported, and the rest are logged in
// order once the log thread moves again.
TEST(PushLog, NeverHoldsTheDeliveringThreadAndCountsWhatItCannotKeep) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int64_t> rendered;
  std::vector<uint64_t> reports;
  auto render = [&](const Buffer&, int64_t tag) {
    std::unique_lock<std::mutex> lock(m);
    rendered.push_back(tag);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto report = [&](uint64_t dropped) {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back(dropped);
  };
  {
    DEVezoROR::PushLogQueue queue(render, report, 2);
    ASSERT_TRUE(queue.Offer(MakeBuffer(), 0));
    {
      // The log thread holds frame 0 and is stuck in it.
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return rendered.size() == 1; }));
    }
    EXPECT_TRUE(queue.Offer(MakeBuffer(), 1));
    EXPECT_TRUE(queue.Offer(MakeBuffer(), 2));
    EXPECT_FALSE(queue.Offer(MakeBuffer(), 3));
    EXPECT_FALSE(queue.Offer(MakeBuffer(), 4));
    EXPECT_EQ(queue.Dropped(), 2u);
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return rendered.size() == 3 && !reports.empty();
    }));
    // Queued again after the stall: logged.
    EXPECT_TRUE(queue.Offer(MakeBuffer(), 5));
  }
  // The destructor logged what was still queued.
  EXPECT_EQ(rendered, (std::vector<int64_t>{0, 1, 2, 5}));
  EXPECT_EQ(reports, (std::vector<uint64_t>{2}));
}

TEST(PushLog, HoldsNoMoreBytesThanItsBound) {
  std::mutex m;
  std::condition_variable cv;
  bool stuck = false, release = false;
  std::vector<int64_t> rendered;
  {
    DEVezoROR::PushLogQueue queue(
        [&](const Buffer&, int64_t tag) {
          std::unique_lock<std::mutex> lock(m);
          rendered.push_back(tag);
          stuck = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        },
        [](uint64_t) {}, 100, 1000);
    ASSERT_TRUE(queue.Offer(MakeBuffer(std::string(10, 'x')), 0));
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stuck; }));
    }
    EXPECT_TRUE(queue.Offer(MakeBuffer(std::string(600, 'x')), 1));
    EXPECT_FALSE(queue.Offer(MakeBuffer(std::string(401, 'x')), 2));  // 1001 bytes held
    EXPECT_TRUE(queue.Offer(MakeBuffer(std::string(400, 'x')), 3));
    EXPECT_FALSE(queue.Offer(MakeBuffer(std::string(2000, 'x')), 4));
    EXPECT_EQ(queue.Dropped(), 2u);
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(rendered, (std::vector<int64_t>{0, 1, 3}));
}

TEST(PushLog, LogsEverythingStillQueuedWhenItGoes) {
  std::atomic<int> rendered{0};
  {
    DEVezoROR::PushLogQueue queue([&](const Buffer&, int64_t) { ++rendered; }, [](uint64_t) {});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.Offer(MakeBuffer(), i));
  }
  EXPECT_EQ(rendered.load(), 1000);
}

TEST(LocalServiceLifecycle, RunAndCloseReportAndRetryAsSpecified) {
  LogCapture logs;
  QVRazozProxyServer s(0, "TCP推送服务");
  s.Run("11111");
  EXPECT_FALSE(s.IsRunning());
  ASSERT_EQ(logs.Find("Run TCP推送服务 11111 InvalidAddress=11111").size(), 1u);

  // A port another socket holds: ListenFailed, the run-error handler runs.
  const int port = localtest::PickFreePort();
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  std::atomic<int> runErrors{0};
  s.SetHandleRunError([&] { ++runErrors; });
  s.Run("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return runErrors.load() == 1; }));
  EXPECT_FALSE(s.IsRunning());
  const auto failed = logs.Find("ConnectionState=ListenFailed err=-100:EADDRINUSE:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, google::GLOG_ERROR);
  s.Close();
  EXPECT_EQ(logs.Find("Close TCP推送服务 127.0.0.1:" + std::to_string(port) + " IsRunning=false").size(), 1u);

  // Once the port is free, a later Run listens on a fresh socket.
  ::close(blocker);
  s.Run("127.0.0.1:" + std::to_string(port) + ":5");
  ASSERT_TRUE(WaitUntil([&] { return s.IsRunningSuccess(); }));
  s.Run("127.0.0.1:1");
  EXPECT_EQ(logs.Find("Run TCP推送服务 127.0.0.1:" + std::to_string(port) + ":5 IsRunning=true").size(), 1u);

  // Close and Run again at once, while the close may still be under way.
  s.Close();
  EXPECT_FALSE(s.IsRunning());
  s.Run("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return s.IsRunningSuccess(); }));
  Conn program(port);
  EXPECT_TRUE(program.Connected());
  s.Cleanup();
  EXPECT_FALSE(s.IsRunning());
  s.Cleanup();
}

}  // namespace
