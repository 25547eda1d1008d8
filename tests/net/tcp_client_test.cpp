#include "net/tcp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/impl/libuv_tcp_client_impl.h"
#include "support/fd_count.h"
#include "support/loopback.h"
#include "support/wait_until.h"

using testsupport::CountOpenDescriptors;
using testsupport::WaitUntil;
using Client = TcpClient<ClientImpl>;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr milliseconds kDeadline(5000);

// The far end of a connection: a plain blocking socket, every wait bounded.
class Peer {
 public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Peer& operator=(Peer&& o) noexcept {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Peer() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(const std::string& data) { ASSERT_TRUE(testsupport::SendAll(fd_, data)) << strerror(errno); }

  // Reads until `want` bytes arrived, the stream ended or the deadline passed.
  std::string Read(size_t want, milliseconds timeout = kDeadline) {
    std::string got;
    const auto deadline = steady_clock::now() + timeout;
    char chunk[65536];
    while (got.size() < want) {
      if (!testsupport::WaitReadable(fd_, deadline)) break;
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  // True when the other side closed (recv returned 0 or the connection was
  // reset) before the deadline; whatever arrived meanwhile is appended to `data`.
  bool ReadToEnd(std::string* data, milliseconds timeout = kDeadline) {
    const auto deadline = steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
      if (!testsupport::WaitReadable(fd_, deadline)) return false;
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return true;
      if (data != nullptr) data->append(chunk, static_cast<size_t>(n));
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A socket bound to 127.0.0.1 on a port of the system's choice; listening
// unless asked not to (then connects to it are refused).
class Listener : public testsupport::LoopbackListener {
 public:
  explicit Listener(bool listening = true) : LoopbackListener(listening) {
    EXPECT_GT(port(), 0) << strerror(errno);
  }

  Peer Accept(milliseconds timeout = kDeadline) { return Peer(AcceptFd(timeout)); }
};

struct Report {
  ConnectionState state;
  int code;
  std::string message;
};

// Records what a client reports, from whichever thread reports it.
class Recorder {
 public:
  void Attach(Client& c) {
    c.SetHandleStates([this](ConnectionState s, Error err) {
      std::lock_guard<std::mutex> lock(m_);
      reports_.push_back({s, err ? err->first : -9999, err ? err->second : "<null>"});
    });
    c.SetHandleRead([this](Buffer b) {
      std::lock_guard<std::mutex> lock(m_);
      // Kept up to 1 MiB; floods are only counted.
      if (received_.size() < (1u << 20)) received_.append(b->begin(), b->end());
      bytes_ += b->size();
    });
  }

  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(m_);
    return reports_;
  }
  std::vector<ConnectionState> states() const {
    std::vector<ConnectionState> out;
    for (const auto& r : reports()) out.push_back(r.state);
    return out;
  }
  bool Saw(ConnectionState s) const {
    for (const auto& r : reports()) {
      if (r.state == s) return true;
    }
    return false;
  }
  bool WaitFor(ConnectionState s) const {
    return WaitUntil([&] { return Saw(s); }, kDeadline);
  }
  std::string received() const {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Report> reports_;
  std::string received_;
  size_t bytes_ = 0;
};

std::string Names(const std::vector<ConnectionState>& states) {
  std::string out;
  for (auto s : states) {
    if (!out.empty()) out += ",";
    out += ToString(s);
  }
  return out;
}

// Brings a client to Connected against `listener`, returning the accepted end.
Peer ConnectTo(Client& c, Recorder& rec, Listener& listener) {
  EXPECT_TRUE(c.Connect());
  Peer peer = listener.Accept();
  EXPECT_TRUE(peer.valid());
  EXPECT_TRUE(rec.WaitFor(ConnectionState::Connected));
  return peer;
}

TEST(TcpClient, ExchangesBytesAndReportsEachStateOnceInOrderWhenThePeerCloses) {
  Listener listener;
  Recorder rec;
  std::vector<Report> reports;
  {
    Client client("127.0.0.1", listener.port(), "test");
    rec.Attach(client);
    Peer peer = ConnectTo(client, rec, listener);
    EXPECT_EQ(client.GetState(), ConnectionState::Connected);
    EXPECT_TRUE(client.IsRunning());

    ASSERT_TRUE(client.Write(MakeBuffer("hello")));
    EXPECT_EQ(peer.Read(5), "hello");

    peer.Send("world");
    EXPECT_TRUE(WaitUntil([&] { return rec.received() == "world"; }, kDeadline));

    peer.Close();
    ASSERT_TRUE(rec.WaitFor(ConnectionState::Closed));
    EXPECT_EQ(client.GetState(), ConnectionState::Closed);
    EXPECT_FALSE(client.Write(MakeBuffer("late")));
  }
  // The client is gone, so nothing more can be reported.
  reports = rec.reports();
  ASSERT_EQ(Names(rec.states()), "Connecting,Connected,Shutdown,Closed");
  EXPECT_EQ(reports[0].code, 0);
  EXPECT_EQ(reports[1].code, 0);
  EXPECT_EQ(reports[2].code, 1);
  EXPECT_EQ(reports[2].message, "EOF:end of file");
  EXPECT_EQ(reports[3].code, 0);
}

TEST(TcpClient, OwnersCloseReportsClosingThenClosedAndThePeerSeesTheEnd) {
  Listener listener;
  Recorder rec;
  {
    Client client("127.0.0.1", listener.port(), "test");
    rec.Attach(client);
    Peer peer = ConnectTo(client, rec, listener);

    EXPECT_TRUE(client.CloseSync(5));
    EXPECT_TRUE(peer.ReadToEnd(nullptr));
    EXPECT_FALSE(client.Close());
    // Already Closed: true at once.
    EXPECT_TRUE(client.CloseSync(0));
  }
  EXPECT_EQ(Names(rec.states()), "Connecting,Connected,Closing,Closed");
}

TEST(TcpClient, AResetByThePeerIsAReadErrorFollowedByClosed) {
  Listener listener;
  Recorder rec;
  {
    Client client("127.0.0.1", listener.port(), "test");
    rec.Attach(client);
    Peer peer = ConnectTo(client, rec, listener);
    peer.Reset();
    ASSERT_TRUE(rec.WaitFor(ConnectionState::Closed));
  }
  const auto reports = rec.reports();
  ASSERT_EQ(Names(rec.states()), "Connecting,Connected,Shutdown,Closed");
  EXPECT_EQ(reports[2].code, -200);
  EXPECT_EQ(reports[2].message, "ECONNRESET:connection reset by peer");
}

TEST(TcpClient, ARefusedConnectIsConnFailedAndThenClosesCleanly) {
  Listener notListening(false);  // bound, not listening: connects are refused
  Recorder rec;
  {
    Client client("127.0.0.1", notListening.port(), "test");
    rec.Attach(client);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(rec.WaitFor(ConnectionState::ConnFailed));
    // The socket is still open: only Close, then a fresh Connect.
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.Write(MakeBuffer("x")));
    EXPECT_TRUE(client.CloseSync(5));
  }
  const auto reports = rec.reports();
  ASSERT_EQ(Names(rec.states()), "Connecting,ConnFailed,Closing,Closed");
  EXPECT_EQ(reports[1].code, -101);
  EXPECT_EQ(reports[1].message, "ECONNREFUSED:connection refused");
  EXPECT_EQ(ToString(MakeError(reports[1].code, reports[1].message)), "-101:ECONNREFUSED:connection refused");
}

TEST(TcpClient, AnUnresolvableNameIsConnFailedWithCode102) {
  // A label longer than 63 bytes under the reserved .invalid domain: the
  // resolver rejects it without sending a query anywhere.
  const std::string host = std::string(64, 'a') + ".invalid";
  Recorder rec;
  {
    Client client(host, 80, "test");
    rec.Attach(client);
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(rec.WaitFor(ConnectionState::ConnFailed));
    EXPECT_TRUE(client.CloseSync(5));
  }
  const auto reports = rec.reports();
  ASSERT_EQ(Names(rec.states()), "Connecting,ConnFailed,Closing,Closed");
  EXPECT_EQ(reports[1].code, -102);
  EXPECT_EQ(reports[1].message.rfind("EAI_", 0), 0u) << reports[1].message;
}

TEST(TcpClient, AHostNameIsResolvedToItsIPv4Address) {
  Listener listener;
  Recorder rec;
  Client client("localhost", listener.port(), "test");
  rec.Attach(client);
  Peer peer = ConnectTo(client, rec, listener);
  ASSERT_TRUE(client.Write(MakeBuffer("by name")));
  EXPECT_EQ(peer.Read(7), "by name");
}

TEST(TcpClient, ConnectIsRefusedUnlessClosed) {
  Listener listener;
  Recorder rec;
  Client client("127.0.0.1", listener.port(), "test");
  rec.Attach(client);
  ASSERT_TRUE(client.Connect());
  EXPECT_FALSE(client.Connect());  // Connecting or already Connected
  Peer peer = listener.Accept();
  ASSERT_TRUE(rec.WaitFor(ConnectionState::Connected));
  EXPECT_FALSE(client.Connect());
  EXPECT_TRUE(client.CloseSync(5));

  // Closed again: a fresh connection works.
  ASSERT_TRUE(client.Connect());
  Peer second = listener.Accept();
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(WaitUntil([&] { return client.GetState() == ConnectionState::Connected; }, kDeadline));
  // The report follows the state change, outside the lock.
  ASSERT_TRUE(WaitUntil([&] { return rec.states().size() >= 6; }, kDeadline));
  EXPECT_EQ(Names(rec.states()), "Connecting,Connected,Closing,Closed,Connecting,Connected");
}

TEST(TcpClient, WriteIsRefusedBeforeConnectAndForANullBuffer) {
  Client client("127.0.0.1", 1, "test");
  EXPECT_FALSE(client.Write(MakeBuffer("x")));
  EXPECT_FALSE(client.Write(Buffer()));
  EXPECT_FALSE(client.Close());
  EXPECT_TRUE(client.CloseSync(5));
  EXPECT_EQ(client.GetState(), ConnectionState::Closed);
}

TEST(TcpClient, WaitWithAZeroLimitReturnsTheCurrentStateAtOnce) {
  Listener listener;
  Recorder rec;
  Client client("127.0.0.1", listener.port(), "test");
  rec.Attach(client);
  EXPECT_TRUE(client.WaitForState(ConnectionState::Closed, 0));
  EXPECT_FALSE(client.WaitForState(ConnectionState::Connected, 0));
  EXPECT_EQ(client.WaitForStates({ConnectionState::Connected}, 0), ConnectionState::Closed);

  // At the limit the current state comes back, whatever it is; the limit is
  // never cut short.
  const auto start = steady_clock::now();
  EXPECT_EQ(client.WaitForStates({ConnectionState::Connected}, 0.05), ConnectionState::Closed);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));

  Peer peer = ConnectTo(client, rec, listener);
  EXPECT_FALSE(client.WaitForState(ConnectionState::Closed, 0));
  EXPECT_TRUE(client.WaitForState(ConnectionState::Connected, 0));
  EXPECT_EQ(client.WaitForStates({ConnectionState::Closed, ConnectionState::Connected}, 1),
            ConnectionState::Connected);
}

TEST(TcpClient, AWaitWithALimitBeyondTheClockStillWaitsForTheState) {
  Listener listener;
  const double limits[] = {1e19, 1e300, std::numeric_limits<double>::infinity()};
  for (const double limit : limits) {
    SCOPED_TRACE(limit);
    Client client("127.0.0.1", listener.port(), "test");
    // The connect starts a little later, so that the wait is already under
    // way; whichever comes first, the wait must end with its outcome.
    std::thread later([&] {
      std::this_thread::sleep_for(milliseconds(100));
      client.Connect();
    });
    const ConnectionState got =
        client.WaitForStates({ConnectionState::Connected, ConnectionState::ConnFailed}, limit);
    later.join();
    EXPECT_EQ(got, ConnectionState::Connected);
    Peer peer = listener.Accept();
    EXPECT_TRUE(client.CloseSync(5));
  }
  // A limit that is no number is no wait at all.
  Client idle("127.0.0.1", listener.port(), "test");
  EXPECT_EQ(idle.WaitForStates({ConnectionState::Connected}, std::numeric_limits<double>::quiet_NaN()),
            ConnectionState::Closed);
}

TEST(TcpClient, AWriteMadeWhileConnectingIsSentOnceConnected) {
  Listener listener;
  std::atomic<bool> writtenInHandler{false};
  Client client("127.0.0.1", listener.port(), "test");
  // Writes from inside the Connecting report (before the socket has even
  // been started) and right after Connect returns.
  client.SetHandleStates([&](ConnectionState s, Error) {
    if (s == ConnectionState::Connecting) writtenInHandler = client.Write(MakeBuffer("early;"));
  });
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write(MakeBuffer("soon;")));
  EXPECT_TRUE(writtenInHandler.load());
  Peer peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(peer.Read(11), "early;soon;");
}

TEST(TcpClient, AClosedFromTheConnectingReportEndsTheAttemptBeforeItStarts) {
  Listener listener;
  // Declared before the client: its destructor still reports.
  bool closeAccepted = false;
  std::vector<ConnectionState> states;
  std::mutex m;
  std::atomic<bool> first{true};
  Client client("127.0.0.1", listener.port(), "test");
  client.SetHandleStates([&](ConnectionState s, Error) {
    {
      std::lock_guard<std::mutex> lock(m);
      states.push_back(s);
    }
    if (s == ConnectionState::Connecting && first) {
      first = false;
      closeAccepted = client.Close();
    }
  });
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(closeAccepted);
  EXPECT_EQ(client.GetState(), ConnectionState::Closed);
  // No connection was made.
  EXPECT_FALSE(listener.Accept(milliseconds(100)).valid());

  ASSERT_TRUE(client.Connect());
  Peer peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.WaitForState(ConnectionState::Connected, 5));
  // The report follows the state change, outside the lock.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return states.size() >= 5;
  }, kDeadline));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(Names(states), "Connecting,Closing,Closed,Connecting,Connected");
}

TEST(TcpClient, WritesFromSeveralThreadsArriveWholeAndInPerThreadOrder) {
  Listener listener;
  Recorder rec;
  Client client("127.0.0.1", listener.port(), "test");
  rec.Attach(client);
  Peer peer = ConnectTo(client, rec, listener);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char record[16];
        snprintf(record, sizeof(record), "%d:%05d;", t, i);  // 8 bytes
        EXPECT_TRUE(client.Write(MakeBuffer(record, 8)));
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string got = peer.Read(kThreads * kPerThread * 8);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread * 8));
  std::vector<int> next(kThreads, 0);
  for (size_t off = 0; off < got.size(); off += 8) {
    const int t = got[off] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << got.substr(off, 8);
    EXPECT_EQ(std::stoi(got.substr(off + 2, 5)), next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(TcpClient, AWriteAcceptedBeforeACloseNeverReachesTheNextConnection) {
  Listener first;
  Listener second;
  std::mutex m;
  std::condition_variable cv;
  bool writeQueued = false;
  std::atomic<bool> holdingLoop{false};
  std::atomic<int> closedCount{0};
  Client client("127.0.0.1", first.port(), "test");

  // The loop thread is held inside the read handler while the test thread
  // queues a write for the current connection; the handler then closes the
  // socket, and the Closed report (still before the queued write is taken)
  // connects to the second listener at once, on the loop thread.
  client.SetHandleRead([&](Buffer) {
    if (holdingLoop.exchange(true)) return;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, kDeadline, [&] { return writeQueued; });
    client.Close();
  });
  client.SetHandleStates([&](ConnectionState s, Error) {
    if (s == ConnectionState::Closed && ++closedCount == 1) {
      client.SetPort(second.port());
      client.Connect();
    }
  });

  ASSERT_TRUE(client.Connect());
  Peer peerA = first.Accept();
  ASSERT_TRUE(peerA.valid());
  ASSERT_TRUE(client.WaitForState(ConnectionState::Connected, 5));
  peerA.Send("go");
  ASSERT_TRUE(WaitUntil([&] { return holdingLoop.load(); }, kDeadline));
  ASSERT_TRUE(client.Write(MakeBuffer("OLD")));
  {
    std::lock_guard<std::mutex> lock(m);
    writeQueued = true;
  }
  cv.notify_all();

  Peer peerB = second.Accept();
  ASSERT_TRUE(peerB.valid());
  ASSERT_TRUE(client.WaitForState(ConnectionState::Connected, 5));
  ASSERT_TRUE(client.Write(MakeBuffer("NEW")));
  EXPECT_EQ(peerB.Read(3), "NEW");
  std::string rest;
  client.CloseSync(5);
  EXPECT_TRUE(peerB.ReadToEnd(&rest));
  EXPECT_EQ(rest, "");
}

TEST(TcpClient, APeerThatStopsReadingEndsTheConnectionOnceItsQueueIsFull) {
  Listener listener;
  Recorder rec;
  Client client("127.0.0.1", listener.port(), "test");
  rec.Attach(client);
  Peer peer = ConnectTo(client, rec, listener);

  // The peer reads nothing. One shared block: the queue holds references,
  // so the test itself needs no memory for it.
  Buffer block = MakeBuffer(std::string(1 << 20, 'w'));
  const int kWrites = static_cast<int>(2 * ClientImpl::kMaxQueuedBytes / block->size());
  for (int i = 0; i < kWrites && client.Write(block); ++i) {
  }
  ASSERT_TRUE(rec.WaitFor(ConnectionState::Closed));
  const auto reports = rec.reports();
  ASSERT_EQ(Names(rec.states()), "Connecting,Connected,Shutdown,Closed");
  EXPECT_EQ(reports[2].code, -300);
  EXPECT_EQ(reports[2].message, "ENOBUFS:no buffer space available");
  // Every write, sent, refused or cancelled, let go of the block.
  EXPECT_TRUE(WaitUntil([&] { return block.use_count() == 1; }, kDeadline));
}

TEST(TcpClient, DestroyingAConnectedClientClosesItWithinFiveSeconds) {
  Listener listener;
  Recorder rec;
  Peer peer;
  auto client = std::make_unique<Client>("127.0.0.1", listener.port(), "test");
  rec.Attach(*client);
  peer = ConnectTo(*client, rec, listener);

  const auto start = steady_clock::now();
  client.reset();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_TRUE(peer.ReadToEnd(nullptr));
  EXPECT_EQ(Names(rec.states()), "Connecting,Connected,Closing,Closed");
}

TEST(TcpClient, DestroyingAClientWhileThePeerFloodsItIsClean) {
  Listener listener;
  Recorder rec;
  auto client = std::make_unique<Client>("127.0.0.1", listener.port(), "test");
  rec.Attach(*client);
  Peer peer = ConnectTo(*client, rec, listener);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string block(16384, 'f');
    // Bounded: at most 256 MiB, and it ends as soon as the client is gone.
    for (int i = 0; i < 16384 && !stop; ++i) {
      if (::send(peer.fd(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.bytes() > 100000; }, kDeadline));
  client.reset();
  stop = true;
  flood.join();
  EXPECT_TRUE(rec.Saw(ConnectionState::Closed));
}

TEST(TcpClient, DestroyingAClientWithWritesStillQueuedFreesThem) {
  Listener listener;
  Recorder rec;
  auto client = std::make_unique<Client>("127.0.0.1", listener.port(), "test");
  rec.Attach(*client);
  Peer peer = ConnectTo(*client, rec, listener);

  // The peer reads nothing, so most of these stay queued in the socket.
  Buffer block = MakeBuffer(std::string(1 << 20, 'w'));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(client->Write(block));
  client.reset();
  // Every write released its reference to the shared block.
  EXPECT_EQ(block.use_count(), 1);
}

TEST(TcpClient, DestroyingAClientInEveryStateLeavesNoDescriptorOrThreadBehind) {
  Listener listener;
  Listener refusing(false);
  {
    // libuv opens one pipe for the whole process with its first loop.
    Client warm("127.0.0.1", listener.port(), "test");
  }
  const int before = CountOpenDescriptors();
  for (int round = 0; round < 20; ++round) {
    {  // never connected
      Client c("127.0.0.1", listener.port(), "test");
    }
    {  // connected, then destroyed
      Recorder rec;
      Client c("127.0.0.1", listener.port(), "test");
      rec.Attach(c);
      Peer p = ConnectTo(c, rec, listener);
    }
    {  // failed and left open by its owner
      Recorder rec;
      Client c("127.0.0.1", refusing.port(), "test");
      rec.Attach(c);
      ASSERT_TRUE(c.Connect());
      ASSERT_TRUE(rec.WaitFor(ConnectionState::ConnFailed));
    }
    {  // connected, closed and reconnected
      Recorder rec;
      Client c("127.0.0.1", listener.port(), "test");
      rec.Attach(c);
      Peer p = ConnectTo(c, rec, listener);
      ASSERT_TRUE(c.CloseSync(5));
      ASSERT_TRUE(c.Connect());
      Peer q = listener.Accept();
      ASSERT_TRUE(c.WaitForState(ConnectionState::Connected, 5));
    }
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST(ClientImplSocket, WritesToAConnectionThePeerResetAreErrorsNotADeadlySignal) {
  // The process keeps the default action for SIGPIPE, which would end it.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  Listener listener;
  Peer peer;
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  bool peerReset = false;
  std::vector<int> writes;  // codes, in order
  std::unique_ptr<ClientImpl> impl = std::make_unique<ClientImpl>();
  ClientImpl* raw = impl.get();
  // Held in the connect report (on the loop thread, before any read could
  // notice the reset) until the peer has reset the connection; then two
  // writes run at once on the loop thread: the first meets the reset, the
  // second a socket the kernel already counts as closed.
  impl->SetHandleConnect([&](Error err) {
    if (err->first != 0) return;
    std::unique_lock<std::mutex> lock(m);
    connected = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [&] { return peerReset; });
    lock.unlock();
    raw->Write(MakeBuffer("first after the reset"));
    raw->Write(MakeBuffer("second after the reset"));
  });
  std::atomic<bool> closed{false};
  impl->SetHandleClose([&](Error) { closed = true; });
  impl->SetHandleWrite([&](Error err) {
    std::lock_guard<std::mutex> lock(m);
    writes.push_back(err->first);
  });
  impl->SetHandleRead([](Error, Buffer) {});
  impl->Connect("127.0.0.1", listener.port());
  peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return connected; }));
  }
  peer.Reset();
  // Lets the reset reach the client's socket before the loop goes on.
  std::this_thread::sleep_for(milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(m);
    peerReset = true;
  }
  cv.notify_all();

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !writes.empty();
  }, kDeadline));
  // A write still queued behind the failed one ends with the close.
  impl->Close();
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }, kDeadline));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(writes.size(), 2u);
  for (int code : writes) EXPECT_TRUE(code == -300 || code == -301) << code;
}

TEST(ClientImplSocket, AConnectWhileTheSocketIsOpenIsRefusedAndLeavesItIntact) {
  Listener listener;
  std::mutex m;
  std::vector<std::string> events;  // "<kind>:<code>"
  auto record = [&](const char* kind, const Error& err) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(std::string(kind) + ":" + std::to_string(err->first));
  };
  auto count = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(m);
    return std::count(events.begin(), events.end(), e);
  };
  auto impl = std::make_unique<ClientImpl>();
  impl->SetHandleConnect([&](Error err) { record("connect", err); });
  impl->SetHandleClose([&](Error err) { record("close", err); });
  impl->SetHandleWrite([&](Error err) { record("write", err); });
  impl->SetHandleRead([&](Error err, Buffer) { record("read", err); });

  impl->Connect("127.0.0.1", listener.port());
  Peer peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(WaitUntil([&] { return count("connect:0") == 1; }, kDeadline));

  impl->Connect("127.0.0.1", listener.port());
  ASSERT_TRUE(WaitUntil([&] { return count("connect:-100") == 1; }, kDeadline));
  EXPECT_FALSE(listener.Accept(milliseconds(100)).valid());
  // Writes of the refused attempt are dropped; the old socket is still fine
  // and the next Close closes it.
  impl->Write(MakeBuffer("lost"));
  impl->Close();
  std::string data;
  EXPECT_TRUE(peer.ReadToEnd(&data));
  EXPECT_EQ(data, "");
  ASSERT_TRUE(WaitUntil([&] { return count("close:0") == 1; }, kDeadline));
  impl.reset();
  EXPECT_EQ(count("close:0"), 1);
  EXPECT_EQ(count("write:0"), 0);
}

}  // namespace
