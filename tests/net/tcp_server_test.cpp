#include "net/tcp_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/impl/libuv_tcp_server_impl.h"
#include "support/listen_on_free_port.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ListenOnFreePort;
using testsupport::PickFreePort;
using testsupport::WaitUntil;
using Server = TcpServer<ServerImpl>;

constexpr double kWaitSec = 5.0;

// ---------- plain POSIX peers on 127.0.0.1 ----------

class Peer {
 public:
  // `rcvbuf` > 0 pins the receive buffer (and so the window) small, so that
  // a peer that does not read backs the server up quickly.
  explicit Peer(int port, int rcvbuf = 0) : fd_(testsupport::ConnectLoopback(port, rcvbuf)) {
    connected_ = fd_ >= 0;
    timeval tv{5, 0};  // no send may block the test for long
    if (connected_) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& s) { return testsupport::SendAll(fd_, s); }

  // Appends what arrives within `timeout` (returns early once `want` bytes
  // have been read in total). Returns false on end of stream or error.
  bool ReadUpTo(std::string* out, size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char block[65536];
    while (out->size() < want) {
      if (!testsupport::WaitReadable(fd_, deadline)) return true;
      ssize_t n = ::recv(fd_, block, std::min(sizeof(block), want - out->size()), 0);
      if (n <= 0) return false;
      out->append(block, static_cast<size_t>(n));
    }
    return true;
  }

  // True when the stream ends (EOF or reset) within `timeout`.
  bool SeesEnd(std::chrono::milliseconds timeout) {
    std::string sink;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      sink.clear();
      if (!ReadUpTo(&sink, 1 << 20, 100ms)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---------- what the owner of a server sees ----------

struct ConnEvent {
  ConnId connId;
  ConnectionState state;
  int code;
  std::string text;
};

class Recorder {
 public:
  void Attach(Server& s) {
    s.SetHandleStates([this](ServerState st, Error err) {
      std::lock_guard<std::mutex> l(mu_);
      states_.emplace_back(st, ToString(err));
    });
    s.SetHandleConnStates([this](std::string id, ConnectionState st, Error err) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back({id, st, err->first, ToString(err)});
      if (st == ConnectionState::Connected) accepted_.push_back(id);
    });
    s.SetHandleConnRead([this](std::string id, Buffer b) {
      std::lock_guard<std::mutex> l(mu_);
      reads_[id].append(b->begin(), b->end());
    });
  }

  std::vector<std::pair<ServerState, std::string>> States() {
    std::lock_guard<std::mutex> l(mu_);
    return states_;
  }
  std::vector<ConnEvent> EventsOf(const ConnId& id) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<ConnEvent> out;
    for (const auto& e : events_) {
      if (e.connId == id) out.push_back(e);
    }
    return out;
  }
  bool Has(const ConnId& id, ConnectionState st) {
    for (const auto& e : EventsOf(id)) {
      if (e.state == st) return true;
    }
    return false;
  }
  std::vector<ConnId> Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_;
  }
  std::string ReadFrom(const ConnId& id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = reads_.find(id);
    return it == reads_.end() ? std::string() : it->second;
  }

  // Connects a peer and returns the ConnId the server gave it.
  ConnId Connect(int port, std::unique_ptr<Peer>* peer, int rcvbuf = 0) {
    const size_t before = Accepted().size();
    *peer = std::make_unique<Peer>(port, rcvbuf);
    if (!(*peer)->connected()) return ConnId();
    if (!WaitUntil([&] { return Accepted().size() > before; })) return ConnId();
    return Accepted()[before];
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<ServerState, std::string>> states_;
  std::vector<ConnEvent> events_;
  std::vector<ConnId> accepted_;
  std::map<ConnId, std::string> reads_;
};

uint64_t CounterOf(const ConnId& id) {
  const auto pos = id.find('_');
  return pos == std::string::npos ? 0 : std::stoull(id.substr(pos + 1));
}

std::string Frame(const std::string& tag, size_t size) {
  std::string s = tag + ":";
  while (s.size() < size) s.push_back(static_cast<char>('a' + (s.size() * 7 + tag.size()) % 26));
  s.resize(size);
  return s;
}

// ---------- listener ----------

TEST(TcpServerTest, ReportsListenAndCloseStatesInOrder) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);

  EXPECT_FALSE(server.Write(MakeBuffer("x"))) << "writing before Listen is refused";
  EXPECT_FALSE(server.Close()) << "closing a closed server is refused";
  ASSERT_GT(ListenOnFreePort(server), 0);
  EXPECT_FALSE(server.Listen()) << "a second Listen is refused";
  // Listening is reported after the state changed, outside the lock; the
  // Closing below is reported on this thread. Wait for the report first.
  EXPECT_TRUE(WaitUntil([&] { return rec.States().size() >= 2; }));
  EXPECT_TRUE(server.CloseSync(kWaitSec));
  EXPECT_FALSE(server.Close());

  const std::vector<std::pair<ServerState, std::string>> want = {
      {ServerState::Listen, ""}, {ServerState::Listening, ""}, {ServerState::Closing, ""}, {ServerState::Closed, ""}};
  EXPECT_EQ(rec.States(), want);
}

TEST(TcpServerTest, AWaitWithALimitBeyondTheClockStillWaitsForTheState) {
  const double limits[] = {1e19, 1e300, std::numeric_limits<double>::infinity()};
  for (const double limit : limits) {
    SCOPED_TRACE(limit);
    Server server("127.0.0.1", PickFreePort(), 16, "test");
    // The listen starts a little later, so that the wait is already under
    // way; whichever comes first, the wait must end with its outcome.
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      server.Listen();
    });
    const ServerState got = server.WaitForStates({ServerState::Listening, ServerState::ListenFailed}, limit);
    later.join();
    EXPECT_NE(got, ServerState::Closed);
    EXPECT_TRUE(server.CloseSync(kWaitSec));
  }
}

TEST(TcpServerTest, ReportsListenFailuresAndCanListenAgainAfterClose) {
  // Occupies a port, so that listening there fails.
  testsupport::LoopbackListener hog(true, 4);
  ASSERT_GT(hog.port(), 0);
  struct Case {
    const char* name;
    std::string ip;
    int port;
    std::string err;
  };
  const Case cases[] = {
      {"host name instead of dotted IPv4", "localhost", 1, "-100:EINVAL:invalid argument"},
      {"malformed address", "127.0.0", 1, "-100:EINVAL:invalid argument"},
      {"port out of range", "127.0.0.1", 70000, "-100:EINVAL:invalid argument"},
      {"port in use", "127.0.0.1", hog.port(), "-100:EADDRINUSE:address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Server server(c.ip, c.port, 16, "test");
    rec.Attach(server);
    // The state changes before its report goes out (outside the lock), and
    // the next Listen or Closing is reported on this thread: wait for the
    // report itself, so that the order below is the order of events.
    auto reported = [&](size_t n) { return WaitUntil([&] { return rec.States().size() >= n; }); };
    ASSERT_TRUE(server.Listen());
    EXPECT_TRUE(server.WaitForState(ServerState::ListenFailed, kWaitSec));
    EXPECT_TRUE(reported(2));

    // The failed socket is still open: listening again without closing it
    // must not touch it.
    ASSERT_TRUE(server.Listen());
    EXPECT_TRUE(server.WaitForState(ServerState::ListenFailed, kWaitSec));
    EXPECT_TRUE(reported(4));
    EXPECT_TRUE(server.CloseSync(kWaitSec));

    const std::vector<std::pair<ServerState, std::string>> want = {
        {ServerState::Listen, ""},
        {ServerState::ListenFailed, c.err},
        {ServerState::Listen, ""},
        {ServerState::ListenFailed, "-100:EBUSY:resource busy or locked"},
        {ServerState::Closing, ""},
        {ServerState::Closed, ""}};
    EXPECT_EQ(rec.States(), want);

    // After the close the same server listens properly.
    server.SetAddr("127.0.0.1");
    const int port = ListenOnFreePort(server);
    ASSERT_GT(port, 0);
    std::unique_ptr<Peer> peer;
    EXPECT_FALSE(rec.Connect(port, &peer).empty());
  }
}

TEST(TcpServerTest, ClosingTheListenerKeepsAcceptedConnectionsButRefusesWrites) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  std::unique_ptr<Peer> peer;
  const ConnId id = rec.Connect(port, &peer);
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(server.CloseSync(kWaitSec));
  ASSERT_TRUE(peer->Send("still here"));
  EXPECT_TRUE(WaitUntil([&] { return rec.ReadFrom(id) == "still here"; }));
  EXPECT_EQ(server.GetConns(ConnectionState::Connected), std::vector<ConnId>{id});
  EXPECT_FALSE(server.Write(id, MakeBuffer("x")));
  EXPECT_FALSE(server.Write(MakeBuffer("x")));
  Peer refused(port);
  EXPECT_FALSE(refused.connected());
}

TEST(TcpServerTest, AcceptsThatFailForLackOfDescriptorsAreWarnedAboutAtMostOnceASecondWithTheirCount) {
  testsupport::LogCapture log;
  const std::string kLine = "failed for lack of descriptors (EMFILE): ";
  Server server("127.0.0.1", 0, 16, "test");
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  // The peer's socket exists before the process runs out of descriptors.
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Not one descriptor more for this process: also libuv's reserve, which
  // it frees to accept and drop a connection, can no longer be opened.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const auto start = std::chrono::steady_clock::now();
  const sockaddr_in a = testsupport::LoopbackAddress(port);
  const int rc = ::connect(peer, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  const int connectErr = errno;
  // Two lines: the first failure's, and one a second later.
  const bool warnedTwice = WaitUntil([&] { return log.Count(kLine) >= 2; }, 5s);
  const auto warnedFor = std::chrono::steady_clock::now() - start;
  const size_t linesWhileOut = log.Count(kLine);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(rc == 0 || connectErr == EINPROGRESS) << std::strerror(connectErr);
  EXPECT_TRUE(warnedTwice) << log.Text();
  EXPECT_GE(warnedFor, 998ms);
  // The gap between lines is measured in whole milliseconds: up to one less
  // than a second of real time may separate them.
  EXPECT_LE(linesWhileOut, static_cast<size_t>((warnedFor + 1ms) / 1s) + 1) << log.Text();
  // Descriptors back: the waiting peer is accepted.
  EXPECT_TRUE(WaitUntil([&] { return server.GetConns(ConnectionState::Connected).size() == 1; }, 5s));
  ::close(peer);
  // Every line counts the failures since the one before it: the first one,
  // then many (libuv retries at once).
  const std::string text = log.Text();
  const size_t first = text.find(kLine);
  ASSERT_NE(first, std::string::npos);
  const std::string once = "1 times since the last report\n";
  EXPECT_EQ(text.compare(first + kLine.size(), once.size(), once), 0) << text;
  EXPECT_NE(text.find("Accept 127.0.0.1:" + std::to_string(port) + " " + kLine), std::string::npos) << text;
}

// ---------- connections ----------

TEST(TcpServerTest, GivesEveryConnectionItsOwnIdAcrossServers) {
  Recorder ra, rb;
  Server a("127.0.0.1", 0, 16, "a");
  Server b("127.0.0.1", 0, 16, "b");
  ra.Attach(a);
  rb.Attach(b);
  const int pa = ListenOnFreePort(a);
  const int pb = ListenOnFreePort(b);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);

  std::unique_ptr<Peer> p1, p2, p3;
  const ConnId id1 = ra.Connect(pa, &p1);
  const ConnId id2 = rb.Connect(pb, &p2);
  const ConnId id3 = ra.Connect(pa, &p3);
  ASSERT_FALSE(id1.empty());
  ASSERT_FALSE(id2.empty());
  ASSERT_FALSE(id3.empty());

  for (const ConnId& id : {id1, id2, id3}) {
    const auto pos = id.find('_');
    ASSERT_NE(pos, std::string::npos) << id;
    EXPECT_GT(pos, 0u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789_"), std::string::npos) << id;
  }
  EXPECT_NE(id1, id3);
  EXPECT_EQ(CounterOf(id2), CounterOf(id1) + 1);
  EXPECT_EQ(CounterOf(id3), CounterOf(id2) + 1);
}

TEST(TcpServerTest, ReportsAPeerThatClosesOnceThenForgetsIt) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  std::unique_ptr<Peer> leaving, staying;
  const ConnId gone = rec.Connect(port, &leaving);
  ASSERT_FALSE(gone.empty());

  leaving->Close();
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(gone, ConnectionState::Closed); }));
  // Let more loop work pass, so a late duplicate would have shown up.
  ASSERT_FALSE(rec.Connect(port, &staying).empty());

  const auto events = rec.EventsOf(gone);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].state, ConnectionState::Connected);
  EXPECT_EQ(events[1].state, ConnectionState::Shutdown);
  EXPECT_EQ(events[1].text, "1:EOF:end of file");
  EXPECT_EQ(events[2].state, ConnectionState::Closed);
  EXPECT_EQ(server.GetConns(ConnectionState::Connected).size(), 1u);
  EXPECT_TRUE(server.GetConns(ConnectionState::Shutdown).empty());
}

TEST(TcpServerTest, BroadcastReachesExactlyTheConnectedPeersInCallOrder) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(server.Write(MakeBuffer("nobody"))) << "a broadcast with no connection is fine";

  std::unique_ptr<Peer> p1, p2, closed, late;
  ASSERT_FALSE(rec.Connect(port, &p1).empty());
  ASSERT_FALSE(rec.Connect(port, &p2).empty());
  const ConnId closedId = rec.Connect(port, &closed);
  ASSERT_FALSE(closedId.empty());
  closed->Close();
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(closedId, ConnectionState::Closed); }));

  std::string early, later;
  for (int i = 0; i < 50; ++i) {
    const std::string f = Frame("early" + std::to_string(i), 100 + i * 37);
    ASSERT_TRUE(server.Write(MakeBuffer(f)));
    early += f;
  }
  ASSERT_FALSE(rec.Connect(port, &late).empty());
  for (int i = 0; i < 50; ++i) {
    const std::string f = Frame("later" + std::to_string(i), 151 + i);
    ASSERT_TRUE(server.Write(MakeBuffer(f)));
    later += f;
  }
  // A last frame marks the end, so nothing extra can hide behind the count.
  const std::string end = Frame("end", 64);
  ASSERT_TRUE(server.Write(MakeBuffer(end)));

  for (Peer* p : {p1.get(), p2.get()}) {
    std::string got;
    p->ReadUpTo(&got, early.size() + later.size() + end.size(), 5000ms);
    EXPECT_EQ(got, early + later + end);
  }
  std::string got;
  late->ReadUpTo(&got, later.size() + end.size(), 5000ms);
  EXPECT_EQ(got, later + end);
  EXPECT_EQ(rec.EventsOf(closedId).size(), 3u) << "nothing was written to the closed connection";
}

TEST(TcpServerTest, ReportsWriteToUnknownConnectionWithoutKeepingAnEntry) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  std::unique_ptr<Peer> peer;
  const ConnId closedId = rec.Connect(port, &peer);
  ASSERT_FALSE(closedId.empty());
  peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return rec.Has(closedId, ConnectionState::Closed); }));

  for (const ConnId& id : {ConnId("no-such-connection"), closedId}) {
    SCOPED_TRACE(id);
    const size_t before = rec.EventsOf(id).size();
    ASSERT_TRUE(server.Write(id, MakeBuffer("hello")));
    ASSERT_TRUE(WaitUntil([&] { return rec.EventsOf(id).size() > before; }));
    const ConnEvent e = rec.EventsOf(id).back();
    EXPECT_EQ(e.state, ConnectionState::Shutdown);
    EXPECT_EQ(e.code, NetCode::kConnNotFound);
    EXPECT_EQ(e.text, "-302:connection no found");
  }
  EXPECT_TRUE(server.GetConns(ConnectionState::Shutdown).empty());
  EXPECT_TRUE(server.GetConns(ConnectionState::Connected).empty());
}

// ---------- write queue ----------

TEST(TcpServerTest, ClosesOnlyThePeerThatStopsReadingOnceItsQueueIsFull) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  std::unique_ptr<Peer> reader, stalled;
  const ConnId readerId = rec.Connect(port, &reader);
  const ConnId stalledId = rec.Connect(port, &stalled, 4096);
  ASSERT_FALSE(readerId.empty());
  ASSERT_FALSE(stalledId.empty());

  std::atomic<size_t> readerGot{0};
  std::atomic<bool> stopReading{false};
  std::string readerBytes;
  std::thread readerThread([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stopReading.load() && std::chrono::steady_clock::now() < deadline) {
      if (!reader->ReadUpTo(&readerBytes, readerBytes.size() + 65536, 20ms)) break;
      readerGot.store(readerBytes.size());
    }
  });

  // Sixty-four KiB frames; far more than the kernel buffers plus the queue
  // limit may take, so the stalled peer must trip long before the end.
  constexpr size_t kFrame = 64 * 1024;
  constexpr int kMaxFrames = 600;
  constexpr size_t kReaderLag = 1 << 20;
  std::string sent;
  int extraAfterTrip = -1;
  for (int i = 0; i < kMaxFrames && extraAfterTrip < 16; ++i) {
    const std::string f = Frame("frame" + std::to_string(i), kFrame);
    ASSERT_TRUE(server.Write(MakeBuffer(f)));
    sent += f;
    // Keep the reading peer close behind, so only the stalled one backs up.
    ASSERT_TRUE(WaitUntil([&] { return readerGot.load() + kReaderLag >= sent.size(); }, 10s)) << "frame " << i;
    if (extraAfterTrip >= 0) {
      ++extraAfterTrip;
    } else if (rec.Has(stalledId, ConnectionState::Shutdown)) {
      extraAfterTrip = 0;
    }
  }
  ASSERT_GE(extraAfterTrip, 0) << "the stalled peer was never cut off";
  EXPECT_TRUE(WaitUntil([&] { return readerGot.load() >= sent.size(); }, 10s));
  stopReading = true;
  readerThread.join();
  EXPECT_TRUE(readerBytes == sent) << "the reading peer got " << readerBytes.size() << " of " << sent.size()
                                   << " bytes, or different ones";

  ASSERT_TRUE(WaitUntil([&] { return rec.Has(stalledId, ConnectionState::Closed); }));
  const auto events = rec.EventsOf(stalledId);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].state, ConnectionState::Shutdown);
  EXPECT_EQ(events[1].text, "-300:ENOBUFS:no buffer space available");
  // Broadcasts that listed the connection just before it was cut off end
  // with "connection no found" once it is gone; nothing else follows Closed.
  size_t closedAt = 0;
  while (closedAt < events.size() && events[closedAt].state != ConnectionState::Closed) ++closedAt;
  ASSERT_LT(closedAt, events.size());
  for (size_t i = closedAt + 1; i < events.size(); ++i) EXPECT_EQ(events[i].code, NetCode::kConnNotFound);
  EXPECT_TRUE(server.GetConns(ConnectionState::Shutdown).empty());
  EXPECT_EQ(server.GetConns(ConnectionState::Connected), std::vector<ConnId>{readerId});
  EXPECT_EQ(rec.EventsOf(readerId).size(), 1u) << "the reading peer saw no state change";
  EXPECT_TRUE(stalled->SeesEnd(10s)) << "the stalled peer's connection was closed";
}

// Frame: 4-byte length of what follows, writer number, 4-byte sequence, filler.
std::string Tagged(uint8_t writer, uint32_t seq) {
  const uint32_t bodyLen = 1 + 4 + (seq * 13 + writer * 5) % 300;
  std::string f(4 + bodyLen, '\0');
  std::memcpy(&f[0], &bodyLen, 4);
  f[4] = static_cast<char>(writer);
  std::memcpy(&f[5], &seq, 4);
  for (size_t i = 9; i < f.size(); ++i) f[i] = static_cast<char>((seq + writer + i) & 0xff);
  return f;
}

TEST(TcpServerTest, WritesQueuedBehindAWriteInFlightArriveWholeAndInOrder) {
  Recorder rec;  // outlives the server, whose destruction still reports
  Server server("127.0.0.1", 0, 16, "test");
  rec.Attach(server);
  const int port = ListenOnFreePort(server);
  ASSERT_GT(port, 0);
  std::unique_ptr<Peer> peer;
  const ConnId id = rec.Connect(port, &peer, 4096);
  ASSERT_FALSE(id.empty());

  // The peer does not read yet: this first write cannot finish, so what
  // follows queues behind it and leaves in batches.
  const std::string big = Frame("big", 1 << 20);
  ASSERT_TRUE(server.Write(id, MakeBuffer(big)));

  constexpr int kWriters = 3;
  constexpr uint32_t kPerWriter = 2000;  // more buffers per batch than one writev takes
  std::vector<std::thread> writers;
  size_t expectedBytes = big.size();
  for (int w = 0; w < kWriters; ++w) {
    for (uint32_t s = 0; s < kPerWriter; ++s) expectedBytes += Tagged(static_cast<uint8_t>(w), s).size();
    writers.emplace_back([&, w] {
      for (uint32_t s = 0; s < kPerWriter; ++s) server.Write(id, MakeBuffer(Tagged(static_cast<uint8_t>(w), s)));
    });
  }
  for (auto& t : writers) t.join();

  std::string got;
  peer->ReadUpTo(&got, expectedBytes, 20000ms);
  ASSERT_EQ(got.size(), expectedBytes);
  ASSERT_EQ(got.substr(0, big.size()), big);

  uint32_t nextSeq[kWriters] = {};
  size_t off = big.size();
  while (off < got.size()) {
    uint32_t bodyLen = 0;
    std::memcpy(&bodyLen, &got[off], 4);
    ASSERT_LE(off + 4 + bodyLen, got.size());
    const auto w = static_cast<uint8_t>(got[off + 4]);
    ASSERT_LT(w, kWriters);
    uint32_t seq = 0;
    std::memcpy(&seq, &got[off + 5], 4);
    ASSERT_EQ(seq, nextSeq[w]) << "writer " << int(w);
    ASSERT_EQ(got.substr(off, 4 + bodyLen), Tagged(w, seq));
    ++nextSeq[w];
    off += 4 + bodyLen;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(nextSeq[w], kPerWriter);
  EXPECT_EQ(rec.EventsOf(id).size(), 1u) << "no error on the connection";
}

// ---------- shutdown ----------

TEST(TcpServerTest, DestroysCleanlyWhilePeersAreSending) {
  auto server = std::make_unique<Server>("127.0.0.1", 0, 16, "test");
  std::atomic<bool> destroyed{false};
  std::atomic<int> lateCalls{0};
  std::atomic<size_t> bytesIn{0};
  std::mutex mu;
  std::vector<ConnId> accepted;
  server->SetHandleStates([&](ServerState, Error) {
    if (destroyed) ++lateCalls;
  });
  server->SetHandleConnStates([&](std::string id, ConnectionState st, Error) {
    if (destroyed) ++lateCalls;
    std::lock_guard<std::mutex> l(mu);
    if (st == ConnectionState::Connected) accepted.push_back(id);
  });
  server->SetHandleConnRead([&](std::string, Buffer b) {
    if (destroyed) ++lateCalls;
    bytesIn += b->size();
  });
  const int port = ListenOnFreePort(*server);
  ASSERT_GT(port, 0);

  // One peer that never reads, with writes queued and in flight for it.
  auto stalled = std::make_unique<Peer>(port, 4096);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return accepted.size() == 1;
  }));
  for (int i = 0; i < 40; ++i) server->Write(MakeBuffer(Frame("q" + std::to_string(i), 64 * 1024)));

  constexpr int kSenders = 4;
  std::atomic<int> endedByError{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, port] {
      Peer p(port);
      const std::string chunk = Frame("chunk", 16 * 1024);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!p.Send(chunk)) {
          ++endedByError;
          return;
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return bytesIn.load() >= (4u << 20); }, 10s));

  server.reset();
  destroyed = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(endedByError.load(), kSenders) << "every sender saw its connection end";
  EXPECT_TRUE(stalled->SeesEnd(10s));
  EXPECT_EQ(lateCalls.load(), 0) << "no handler ran after destruction";
}

// ---------- the state layer over a scripted implementation ----------

// Lets a test play the implementation's outcomes directly.
class ScriptedServer : public IServer {
 public:
  void Listen(const std::string&, int, int) override { ++listens; }
  // Completes at once unless a test wants to play the completion itself.
  void Close() override {
    if (closeAtOnce) handleClose(MakeSuccess());
  }
  void Close(const ConnId& id) override { closed.push_back(id); }
  void Write(const ConnId& id, Buffer b) override { writes.emplace_back(id, b); }

  void NewConn(const ConnId& id, Error e) { handleNewConn(id, e); }
  void ListenOutcome(Error e) { handleListen(e); }
  void WriteOutcome(const ConnId& id, Error e) { handleConnWrite(id, e); }
  void ReadOutcome(const ConnId& id, Error e) { handleConnRead(id, e, MakeBuffer()); }
  void CloseOutcome(const ConnId& id) { handleCloseConn(id, MakeSuccess()); }
  void ListenerClosed() { handleClose(MakeSuccess()); }

  bool closeAtOnce = true;
  int listens = 0;
  std::vector<ConnId> closed;
  std::vector<std::pair<ConnId, Buffer>> writes;
};

class ScriptedTcpServer : public TcpServer<ScriptedServer> {
 public:
  ScriptedTcpServer() : TcpServer("127.0.0.1", 1, 16, "scripted") {}
  ~ScriptedTcpServer() override { StopServer(); }
  ScriptedServer& impl() { return static_cast<ScriptedServer&>(*server); }
};

TEST(TcpServerStateTest, KeepsNoEntryForFailedAcceptsOrUnknownConnections) {
  ScriptedTcpServer s;
  std::vector<std::pair<ConnId, ConnectionState>> seen;
  s.SetHandleConnStates([&](std::string id, ConnectionState st, Error) { seen.emplace_back(id, st); });
  ASSERT_TRUE(s.Listen());
  s.impl().ListenOutcome(MakeSuccess());

  s.impl().NewConn("", MakeError(NetCode::kAcceptFailed, "ECONNABORTED:software caused connection abort"));
  s.impl().NewConn("7_1", MakeError(NetCode::kAcceptTakeOver, "EMFILE:too many open files"));
  s.impl().WriteOutcome("8_2", MakeError(NetCode::kConnNotFound, "connection no found"));
  s.impl().ReadOutcome("9_3", MakeError(NetCode::kReadFailed, "ECONNRESET:connection reset by peer"));

  const std::vector<std::pair<ConnId, ConnectionState>> want = {{"", ConnectionState::ConnFailed},
                                                                {"7_1", ConnectionState::ConnFailed},
                                                                {"8_2", ConnectionState::Shutdown},
                                                                {"9_3", ConnectionState::Shutdown}};
  EXPECT_EQ(seen, want) << "every outcome is still reported";
  for (ConnectionState st : {ConnectionState::ConnFailed, ConnectionState::Shutdown, ConnectionState::Connected}) {
    EXPECT_TRUE(s.GetConns(st).empty()) << ToString(st);
  }
}

TEST(TcpServerStateTest, BroadcastSharesOneBufferAmongConnectedOnly) {
  ScriptedTcpServer s;
  ASSERT_TRUE(s.Listen());
  s.impl().ListenOutcome(MakeSuccess());
  for (const char* id : {"1_1", "2_2", "3_3"}) s.impl().NewConn(id, MakeSuccess());
  // "2_2" fails a write: Shutdown, and the server asks for its close.
  s.impl().WriteOutcome("2_2", MakeError(NetCode::kWriteFailed, "EPIPE:broken pipe"));
  EXPECT_EQ(s.impl().closed, std::vector<ConnId>{"2_2"});
  EXPECT_EQ(s.GetConns(ConnectionState::Shutdown), std::vector<ConnId>{"2_2"});

  Buffer push = MakeBuffer("push");
  ASSERT_TRUE(s.Write(push));
  ASSERT_EQ(s.impl().writes.size(), 2u);
  EXPECT_EQ(s.impl().writes[0].first, "1_1");
  EXPECT_EQ(s.impl().writes[1].first, "3_3");
  EXPECT_EQ(s.impl().writes[0].second.get(), push.get());
  EXPECT_EQ(s.impl().writes[1].second.get(), push.get());

  s.impl().CloseOutcome("2_2");
  EXPECT_TRUE(s.GetConns(ConnectionState::Shutdown).empty());
}

TEST(TcpServerStateTest, IgnoresAListenOutcomeThatArrivesAfterClose) {
  ScriptedTcpServer s;
  std::vector<ServerState> seen;
  s.SetHandleStates([&](ServerState st, Error) { seen.push_back(st); });
  s.impl().closeAtOnce = false;
  ASSERT_TRUE(s.Listen());
  ASSERT_TRUE(s.Close());
  // The loop runs the listen before the close, so its outcome meets Closing.
  s.impl().ListenOutcome(MakeSuccess());
  EXPECT_EQ(s.GetState(), ServerState::Closing);
  s.impl().ListenerClosed();
  EXPECT_EQ(s.GetState(), ServerState::Closed);
  const std::vector<ServerState> want = {ServerState::Listen, ServerState::Closing, ServerState::Closed};
  EXPECT_EQ(seen, want);
}

}  // namespace
