// Connection driver: idle connections held open, or connections opened and
// closed as fast as a server takes them.
//
//   qv_bench_conn --mode=idle --port=P [--count=1000]
//       opens `count` connections to 127.0.0.1:P, prints "open <count>", and
//       holds them until standard input ends or SIGTERM/SIGINT arrives; then
//       prints "still_open=<n>" (connections the server had not closed) and
//       exits.
//   qv_bench_conn --mode=churn --port=P [--threads=4] [--seconds=5]
//       each thread connects and closes again, back to back, for `seconds`;
//       prints "conns_per_sec=... conns=... failed=... seconds=...".
//
// A churn connection ends with the client's FIN, and the thread waits for
// the server to close its side before it connects again. So each thread has
// one connection in the server's hands at a time and the rate is the
// server's own (accept, notice the end, close): connecting without waiting
// only fills the server's accept queue, and the kernel's dropped handshakes
// then stall a client for a second at a time, which measures the kernel's
// retry timer instead.
//
// Neither mode sends a byte: what is measured is what a server spends on a
// connection as such (its memory while idle, its accept and close work).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "support/loopback.h"

namespace {

using benchcommon::ArgValue;
using benchcommon::Fail;
using testsupport::LoopbackAddress;
using benchcommon::RaiseFileLimit;
using benchcommon::ToNumber;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  int port = 0;
  int count = 1000;
  int threads = 4;
  double seconds = 5;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (ArgValue(a, "--mode", &v)) o.mode = v;
    else if (ArgValue(a, "--port", &v)) o.port = static_cast<int>(ToNumber(v, "--port"));
    else if (ArgValue(a, "--count", &v)) o.count = static_cast<int>(ToNumber(v, "--count"));
    else if (ArgValue(a, "--threads", &v)) o.threads = static_cast<int>(ToNumber(v, "--threads"));
    else if (ArgValue(a, "--seconds", &v)) o.seconds = ToNumber(v, "--seconds");
    else Fail(std::string("unknown argument: ") + a);
  }
  if (o.mode != "idle" && o.mode != "churn") Fail("--mode must be idle or churn");
  if (o.port <= 0 || o.port > 65535) Fail("--port is required");
  if (o.count < 1 || o.count > 100000) Fail("--count must be 1..100000");
  if (o.threads < 1 || o.threads > 256) Fail("--threads must be 1..256");
  if (!(o.seconds > 0) || o.seconds > 600) Fail("--seconds must be in (0, 600]");
  return o;
}

// ---- idle ---------------------------------------------------------------------------

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop.store(true); }

int RunIdle(const Options& o) {
  RaiseFileLimit(static_cast<size_t>(o.count) + 64);

  const sockaddr_in addr = LoopbackAddress(o.port);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(o.count));
  for (int i = 0; i < o.count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket: " + std::string(std::strerror(errno)) + " after " + std::to_string(i) + " connections");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      Fail("connect 127.0.0.1:" + std::to_string(o.port) + ": " + std::strerror(errno) + " after " +
           std::to_string(i) + " connections");
    fds.push_back(fd);
  }
  std::printf("open %d\n", o.count);
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // Standard input ending is the usual way to be stopped; the signals are the
  // other. poll wakes up on either (a signal interrupts it).
  char buf[256];
  while (!gStop.load()) {
    pollfd p{0, POLLIN, 0};
    const int n = ::poll(&p, 1, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    const ssize_t got = ::read(0, buf, sizeof(buf));
    if (got <= 0 && !(got < 0 && errno == EINTR)) break;
  }

  // A connection the server closed meanwhile reads as end of stream (or an
  // error) without blocking.
  int open = 0;
  for (int fd : fds) {
    char c;
    const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++open;
    ::close(fd);
  }
  std::printf("still_open=%d\n", open);
  std::fflush(stdout);
  return 0;
}

// ---- churn --------------------------------------------------------------------------

int RunChurn(const Options& o) {
  const sockaddr_in addr = LoopbackAddress(o.port);
  std::atomic<uint64_t> ok{0}, failed{0}, portWaits{0};
  std::atomic<int> firstError{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  auto worker = [&] {
    uint64_t mine = 0, bad = 0, waits = 0;
    while (Clock::now() < end) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++bad;
        int zero = 0;
        firstError.compare_exchange_strong(zero, errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // A server whose accept queue is full drops the handshake and the
      // kernel would retry for minutes: a bound keeps the run near its
      // length (such a connect counts as failed).
      timeval tv{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        ::shutdown(fd, SHUT_WR);
        // The server answers the end of the stream by closing: end of
        // stream here. Anything else (data, a reset, no close within the
        // timeout) counts as failed.
        char c;
        ssize_t got;
        do {
          got = ::recv(fd, &c, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
          ++mine;
        } else {
          ++bad;
          int zero = 0;
          firstError.compare_exchange_strong(zero, got > 0 ? EPROTO : errno);
        }
      } else if (errno == EADDRNOTAVAIL) {
        // Every local port is still in TIME_WAIT from earlier connections:
        // the kernel hands one out again after a moment (loopback allows
        // reusing them). Waiting keeps the rate bounded instead of turning
        // the run into a count of refusals; RST-closing (SO_LINGER 0) would
        // avoid it but is not how programs close.
        ++waits;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        ++bad;
        int zero = 0;
        firstError.compare_exchange_strong(zero, errno);
      }
      ::close(fd);
    }
    ok += mine;
    failed += bad;
    portWaits += waits;
  };

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("conns_per_sec=%.0f conns=%llu failed=%llu port_waits=%llu seconds=%.3f\n",
              static_cast<double>(ok.load()) / seconds, static_cast<unsigned long long>(ok.load()),
              static_cast<unsigned long long>(failed.load()), static_cast<unsigned long long>(portWaits.load()),
              seconds);
  if (firstError.load() != 0) std::printf("first_error=%s\n", std::strerror(firstError.load()));
  std::fflush(stdout);
  return ok.load() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = ParseArgs(argc, argv);
  return o.mode == "idle" ? RunIdle(o) : RunChurn(o);
}
