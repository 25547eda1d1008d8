// Push fan-out driver: N readers on one push source, counting what arrives.
//
//   qv_bench_push --target=gateway --port=P --control_port=C --readers=N
//                 [--stalled=0|1] [--messages=M] [--window=W]
//   qv_bench_push --target=redis --port=P --readers=N --size=S
//                 [--stalled=0|1] [--messages=M] [--window=W] [--channel=NAME]
//
// gateway: the readers connect to the push port of qv_bench_host; the host is
// told through its control port to push W frames at a time ("push W\n",
// answered "ok\n"), and "size\n" tells how long one frame is.
// redis: the readers SUBSCRIBE to one channel; the source PUBLISHes W
// messages of S bytes at a time, pipelined on one connection.
//
// After each window the source waits until every reader has received every
// message sent so far, so both sources are measured the same way: a window
// is handed over, then drained by all readers. With --stalled=1 one more
// reader connects (and subscribes) but never reads, which shows how a source
// copes with a program that stops reading.
//
// Prints one line:
//   readers=N stalled=X msgs_per_sec_per_reader=... deliveries_per_sec=...
//   (then target, size, messages, seconds)
// and exits 0; any failure prints "error: ..." on stderr and exits 1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support/loopback.h"

namespace {

using benchcommon::ArgValue;
using benchcommon::Fail;
using benchcommon::RaiseFileLimit;
using benchcommon::ToInteger;
using Clock = std::chrono::steady_clock;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Options {
  std::string target;
  int port = 0;
  int controlPort = 0;
  int readers = 1;
  bool stalled = false;
  long long messages = 200000;
  long long window = 1000;
  long long size = 0;
  int threads = 0;
  std::string channel = "qvbench";
  // Seconds without any reader making progress before the run is given up.
  int stallTimeoutSec = 30;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (ArgValue(a, "--target", &v)) o.target = v;
    else if (ArgValue(a, "--port", &v)) o.port = static_cast<int>(ToInteger(v, "--port"));
    else if (ArgValue(a, "--control_port", &v)) o.controlPort = static_cast<int>(ToInteger(v, "--control_port"));
    else if (ArgValue(a, "--readers", &v)) o.readers = static_cast<int>(ToInteger(v, "--readers"));
    else if (ArgValue(a, "--stalled", &v)) o.stalled = ToInteger(v, "--stalled") != 0;
    else if (ArgValue(a, "--messages", &v)) o.messages = ToInteger(v, "--messages");
    else if (ArgValue(a, "--window", &v)) o.window = ToInteger(v, "--window");
    else if (ArgValue(a, "--size", &v)) o.size = ToInteger(v, "--size");
    else if (ArgValue(a, "--threads", &v)) o.threads = static_cast<int>(ToInteger(v, "--threads"));
    else if (ArgValue(a, "--channel", &v)) o.channel = v;
    else if (ArgValue(a, "--stall_timeout", &v)) o.stallTimeoutSec = static_cast<int>(ToInteger(v, "--stall_timeout"));
    else Fail(std::string("unknown argument: ") + a);
  }
  if (o.target != "gateway" && o.target != "redis") Fail("--target must be gateway or redis");
  if (o.port <= 0 || o.port > 65535) Fail("--port is required");
  if (o.target == "gateway" && (o.controlPort <= 0 || o.controlPort > 65535)) Fail("--control_port is required");
  if (o.target == "redis" && o.size <= 0) Fail("--size is required for redis");
  if (o.readers < 1 || o.readers > 10000) Fail("--readers must be 1..10000");
  if (o.messages < 1 || o.window < 1) Fail("--messages and --window must be positive");
  if (o.channel.empty()) Fail("--channel must not be empty");
  if (o.stallTimeoutSec < 1) o.stallTimeoutSec = 1;
  return o;
}

// ---- sockets ------------------------------------------------------------------

int ConnectLoopback(int port) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) Fail(Errno(("connect 127.0.0.1:" + std::to_string(port)).c_str()));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A blocking socket with a receive timeout, so that no read on the control or
// publish connection can hang the run.
void SetRecvTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void SendAll(int fd, const std::string& s) {
  if (!testsupport::SendAll(fd, s)) Fail(Errno("send"));
}

// Reads from a blocking socket with its own small buffer; the line and
// exact-byte reads of the control and publish connections.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  std::string Line(const char* what) {
    for (;;) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        Compact();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      Fill(what);
    }
  }

  std::string Exact(size_t n, const char* what) {
    while (buf_.size() - pos_ < n) Fill(what);
    std::string out = buf_.substr(pos_, n);
    pos_ += n;
    Compact();
    return out;
  }

 private:
  void Fill(const char* what) {
    char tmp[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return;
      }
      if (n == 0) Fail(std::string(what) + ": connection closed by the server");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) Fail(std::string(what) + ": no answer in time");
      Fail(Errno(what));
    }
  }

  void Compact() {
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---- readers --------------------------------------------------------------------

struct ReaderState {
  int fd = -1;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> closed{false};
};

// A few epoll threads share the readers, so that 50 readers do not need 50
// threads competing for the driver's cores; each reader belongs to exactly
// one thread, which alone writes its counter.
class ReaderPool {
 public:
  ReaderPool(std::vector<std::unique_ptr<ReaderState>>& readers, int threads) : readers_(readers) {
    threads = std::max(1, std::min<int>(threads, static_cast<int>(readers.size())));
    for (int t = 0; t < threads; ++t) {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) Fail(Errno("epoll_create1"));
      epolls_.push_back(ep);
    }
    for (size_t i = 0; i < readers_.size(); ++i) {
      ReaderState* r = readers_[i].get();
      const int flags = ::fcntl(r->fd, F_GETFL);
      ::fcntl(r->fd, F_SETFL, flags | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = r;
      if (::epoll_ctl(epolls_[i % epolls_.size()], EPOLL_CTL_ADD, r->fd, &ev) != 0) Fail(Errno("epoll_ctl"));
    }
    for (int ep : epolls_) workers_.emplace_back([this, ep] { Run(ep); });
  }

  ~ReaderPool() {
    stop_.store(true);
    for (auto& w : workers_) w.join();
    for (int ep : epolls_) ::close(ep);
  }

 private:
  void Run(int ep) {
    std::vector<char> buf(1 << 18);
    epoll_event events[64];
    while (!stop_.load(std::memory_order_relaxed)) {
      // A short timeout only so that the thread notices the end of the run.
      const int n = ::epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        ReaderState* r = static_cast<ReaderState*>(events[i].data.ptr);
        for (;;) {
          const ssize_t got = ::recv(r->fd, buf.data(), buf.size(), 0);
          if (got > 0) {
            r->bytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
            if (static_cast<size_t>(got) < buf.size()) break;
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          r->closed.store(true);
          ::epoll_ctl(ep, EPOLL_CTL_DEL, r->fd, nullptr);
          break;
        }
      }
    }
  }

  std::vector<std::unique_ptr<ReaderState>>& readers_;
  std::vector<int> epolls_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
};

// ---- sources --------------------------------------------------------------------

class Source {
 public:
  virtual ~Source() = default;
  // Bytes one message takes on a reader's connection.
  virtual uint64_t MessageBytes() const = 0;
  // Connects (and subscribes) one reader; its first byte to count follows.
  virtual int ConnectReader() = 0;
  // Connects the reader that never reads.
  virtual int ConnectStalled() = 0;
  // Called once every reader is connected; returns when all of them (not the
  // stalled one) are sure to get every message sent from now on.
  virtual void WaitReadersRegistered(std::vector<std::unique_ptr<ReaderState>>& readers) = 0;
  // Hands `count` messages to the source; returns once it has taken them.
  virtual void Send(long long count) = 0;
};

bool WaitQuiet(std::vector<std::unique_ptr<ReaderState>>& readers, int quietMs, int maxMs) {
  uint64_t last = 0;
  for (auto& r : readers) last += r->bytes.load();
  const auto start = Clock::now();
  auto lastChange = start;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = 0;
    for (auto& r : readers) now += r->bytes.load();
    const auto t = Clock::now();
    if (now != last) {
      last = now;
      lastChange = t;
    }
    if (t - lastChange >= std::chrono::milliseconds(quietMs)) return true;
    if (t - start >= std::chrono::milliseconds(maxMs)) return false;
  }
}

class GatewaySource : public Source {
 public:
  GatewaySource(const Options& o) : port_(o.port) {
    control_ = ConnectLoopback(o.controlPort);
    // A push of a whole window may wait behind a slow program for a while;
    // the deadline covers that, with room.
    SetRecvTimeout(control_, o.stallTimeoutSec + 30);
    reader_ = std::make_unique<Reader>(control_);
    SendAll(control_, "size\n");
    const std::string line = reader_->Line("control size");
    frame_ = static_cast<uint64_t>(ToInteger(line, "control size answer"));
    if (frame_ == 0) Fail("the host reports a push frame of 0 bytes");
  }
  ~GatewaySource() override { ::close(control_); }

  uint64_t MessageBytes() const override { return frame_; }
  int ConnectReader() override { return ConnectLoopback(port_); }
  int ConnectStalled() override { return ConnectLoopback(port_); }

  // The push port takes a program in on its own loop thread, a moment after
  // the kernel completed the connection: until then, frames pass it by. So
  // single frames are pushed until each reader has seen one, and the counts
  // are taken as the new zero once nothing more arrives.
  void WaitReadersRegistered(std::vector<std::unique_ptr<ReaderState>>& readers) override {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      Send(1);
      WaitQuiet(readers, 30, 1000);
      bool all = true;
      for (auto& r : readers) {
        if (r->closed.load()) Fail("a reader was closed by the push port before the run");
        if (r->bytes.load() == 0) all = false;
      }
      if (all) return;
      if (Clock::now() > deadline) Fail("not every reader received a frame within 10 s of connecting");
    }
  }

  void Send(long long count) override {
    SendAll(control_, "push " + std::to_string(count) + "\n");
    const std::string line = reader_->Line("control push");
    if (line != "ok") Fail("control answered \"" + line + "\" to push");
  }

 private:
  int port_;
  int control_ = -1;
  std::unique_ptr<Reader> reader_;
  uint64_t frame_ = 0;
};

std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

class RedisSource : public Source {
 public:
  RedisSource(const Options& o) : port_(o.port), channel_(o.channel), timeoutSec_(o.stallTimeoutSec) {
    publisher_ = ConnectLoopback(port_);
    SetRecvTimeout(publisher_, timeoutSec_);
    reader_ = std::make_unique<Reader>(publisher_);
    // A payload that is recognisably ours and of the exact size asked for.
    std::string payload(static_cast<size_t>(o.size), 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    publish_ = "*3\r\n" + Bulk("PUBLISH") + Bulk(channel_) + Bulk(payload);
    message_ = "*3\r\n" + Bulk("message") + Bulk(channel_) + Bulk(payload);
    subscribed_ = "*3\r\n" + Bulk("subscribe") + Bulk(channel_) + ":1\r\n";
  }
  ~RedisSource() override { ::close(publisher_); }

  uint64_t MessageBytes() const override { return message_.size(); }

  // Each reader subscribes on its own connection, so the confirmation always
  // counts one channel: its exact bytes are read here and never counted.
  int ConnectReader() override {
    const int fd = ConnectLoopback(port_);
    SetRecvTimeout(fd, timeoutSec_);
    SendAll(fd, "*2\r\n" + Bulk("SUBSCRIBE") + Bulk(channel_));
    std::string got(subscribed_.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::recv(fd, &got[have], got.size() - have, 0);
      if (n > 0) {
        have += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      Fail(n == 0 ? std::string("redis closed a subscriber") : Errno("subscribe"));
    }
    if (got != subscribed_) Fail("unexpected subscribe answer from redis");
    SetRecvTimeout(fd, 0);
    return fd;
  }

  int ConnectStalled() override {
    const int fd = ConnectLoopback(port_);
    SendAll(fd, "*2\r\n" + Bulk("SUBSCRIBE") + Bulk(channel_));
    return fd;
  }

  // Reading readers are registered once their confirmation is read; the
  // stalled one is waited for with PUBSUB NUMSUB, which sends no message.
  void WaitReadersRegistered(std::vector<std::unique_ptr<ReaderState>>&) override {
    const long long want = expected_;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      SendAll(publisher_, "*3\r\n" + Bulk("PUBSUB") + Bulk("NUMSUB") + Bulk(channel_));
      // *2 $len channel :count
      const std::string head = reader_->Line("numsub");
      if (head != "*2") Fail("unexpected PUBSUB NUMSUB answer: " + head);
      reader_->Line("numsub");
      reader_->Line("numsub");
      const std::string count = reader_->Line("numsub");
      if (count.size() < 2 || count[0] != ':') Fail("unexpected PUBSUB NUMSUB count: " + count);
      if (ToInteger(count.substr(1), "numsub") >= want) return;
      if (Clock::now() > deadline) Fail("the subscribers did not all register within 10 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void SetExpectedSubscribers(long long n) { expected_ = n; }

  // W commands in one write, then their W integer answers.
  void Send(long long count) override {
    if (static_cast<long long>(batchCount_) != count) {
      batch_.clear();
      batch_.reserve(publish_.size() * static_cast<size_t>(count));
      for (long long i = 0; i < count; ++i) batch_ += publish_;
      batchCount_ = static_cast<size_t>(count);
    }
    SendAll(publisher_, batch_);
    for (long long i = 0; i < count; ++i) {
      const std::string line = reader_->Line("publish");
      if (line.empty() || line[0] != ':') Fail("unexpected PUBLISH answer: " + line);
    }
  }

 private:
  int port_;
  std::string channel_;
  int timeoutSec_;
  int publisher_ = -1;
  std::unique_ptr<Reader> reader_;
  std::string publish_, message_, subscribed_;
  std::string batch_;
  size_t batchCount_ = 0;
  long long expected_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = ParseArgs(argc, argv);
  RaiseFileLimit(static_cast<size_t>(o.readers) + 64);

  std::unique_ptr<Source> source;
  if (o.target == "gateway") {
    source = std::make_unique<GatewaySource>(o);
  } else {
    auto r = std::make_unique<RedisSource>(o);
    r->SetExpectedSubscribers(o.readers + (o.stalled ? 1 : 0));
    source = std::move(r);
  }
  const uint64_t msgBytes = source->MessageBytes();

  // The stalled reader first, so that it is in the fan-out before any
  // counted reader is.
  // Its socket keeps the kernel's usual buffers: the source meets the
  // back-pressure a real program that stops reading would cause.
  int stalledFd = -1;
  if (o.stalled) stalledFd = source->ConnectStalled();

  std::vector<std::unique_ptr<ReaderState>> readers;
  for (int i = 0; i < o.readers; ++i) {
    auto r = std::make_unique<ReaderState>();
    r->fd = source->ConnectReader();
    readers.push_back(std::move(r));
  }

  const int threads = o.threads > 0 ? o.threads : std::min(o.readers, 4);
  long long sent = 0;
  uint64_t elapsedNs = 0;
  {
    ReaderPool pool(readers, threads);
    source->WaitReadersRegistered(readers);
    std::vector<uint64_t> base(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) base[i] = readers[i]->bytes.load();

    const auto start = Clock::now();
    while (sent < o.messages) {
      const long long w = std::min(o.window, o.messages - sent);
      source->Send(w);
      sent += w;
      const uint64_t want = static_cast<uint64_t>(sent) * msgBytes;
      // Wait for every reader to have it all; give up only when nothing has
      // moved for the whole timeout.
      uint64_t lastTotal = ~uint64_t{0};
      auto lastProgress = Clock::now();
      for (;;) {
        bool done = true;
        uint64_t total = 0;
        for (size_t i = 0; i < readers.size(); ++i) {
          const uint64_t got = readers[i]->bytes.load(std::memory_order_relaxed) - base[i];
          total += got;
          if (got < want) {
            done = false;
            if (readers[i]->closed.load())
              Fail("reader " + std::to_string(i) + " was closed by the source after " +
                   std::to_string(got / msgBytes) + " of " + std::to_string(sent) + " messages");
          } else if (got > want && got - want >= msgBytes) {
            Fail("reader " + std::to_string(i) + " received more than was sent (" + std::to_string(got) +
                 " bytes, expected " + std::to_string(want) + "): wrong message size?");
          }
        }
        if (done) break;
        const auto now = Clock::now();
        if (total != lastTotal) {
          lastTotal = total;
          lastProgress = now;
        } else if (now - lastProgress > std::chrono::seconds(o.stallTimeoutSec)) {
          Fail("no reader progressed for " + std::to_string(o.stallTimeoutSec) + " s (" + std::to_string(total) +
               " of " + std::to_string(want * readers.size()) + " bytes received)");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    elapsedNs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }

  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  const double perReader = static_cast<double>(sent) / seconds;
  const double deliveries = perReader * static_cast<double>(o.readers);
  // size: the gateway's frame, or redis' payload; wire: what one message
  // takes on a reader's connection.
  const uint64_t size = o.target == "redis" ? static_cast<uint64_t>(o.size) : msgBytes;
  std::printf("readers=%d stalled=%d msgs_per_sec_per_reader=%.0f deliveries_per_sec=%.0f target=%s size=%llu "
              "wire=%llu messages=%lld seconds=%.3f\n",
              o.readers, o.stalled ? 1 : 0, perReader, deliveries, o.target.c_str(),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(msgBytes), sent, seconds);
  std::fflush(stdout);

  for (auto& r : readers) ::close(r->fd);
  if (stalledFd >= 0) ::close(stalledFd);
  return 0;
}
