#pragma once

// Plain POSIX sockets on 127.0.0.1 for the far end of a test: a listener on a
// port of the system's choice, a connecting socket, and bounded sends and
// waits. Every call returns within its time limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace testsupport {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The port a socket bound to 127.0.0.1 was given, or -1.
inline int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A loopback port that is free now and that no other caller on this machine
// is handed while this process lives, or -1. It comes from below the
// kernel's ephemeral range, so no connection's local port (of this or another
// test run) can take it before the caller binds it; a lock file per port,
// held to the end of the process, keeps two test runs at once, and two picks
// in one process, from sharing one. Without the lock folder it falls back to
// a port the kernel picks, which callers must then be ready to retry.
inline int PickFreePort() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(port);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? BoundPort(fd) : -1;
    ::close(fd);
    return bound;
  };
  int ephemeralLow = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  const int high = ephemeralLow - 1;
  const int low = std::max(10000, high - 12000);
  const std::string folder = "/tmp/qv-test-ports-" + std::to_string(::getuid());
  if (high - low < 1000 || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) return bindable(0);
  // Only a folder of this user's own (not a link another user left in /tmp).
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return bindable(0);
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    const std::string path = folder + "/" + std::to_string(port);
    const int lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return bindable(0);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0 || bindable(port) != port) {
      ::close(lockFd);
      continue;
    }
    // Left open on purpose: the lock ends with the process.
    return port;
  }
  return bindable(0);
}

// A blocking socket connected to 127.0.0.1:port, or -1. `rcvbuf` > 0 pins the
// receive buffer (and so the window) small before connecting.
inline int ConnectLoopback(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data`; false as soon as a send fails (never raises SIGPIPE).
inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// True once `fd` is readable (data, end of stream or error) before `deadline`.
inline bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choice, listening
// unless asked not to (connects to it are then refused). It never accepts by
// itself: a listener nobody accepts from still completes handshakes, and then
// nothing ever answers.
class LoopbackListener {
 public:
  explicit LoopbackListener(bool listening = true, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a = LoopbackAddress(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    if (listening && ::listen(fd_, backlog) != 0) return;
    port_ = BoundPort(fd_);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The bound port, or -1 when the set-up failed.
  int port() const { return port_; }

  // A connection accepted within `timeout`, or -1.
  int AcceptFd(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace testsupport
