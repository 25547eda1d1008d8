#pragma once

// Plain POSIX sockets on 127.0.0.1 for the far end of a test: a listener on a
// port of the system's choice, a connecting socket, and bounded sends and
// waits. Every call returns within its time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// A loopback port that was free a moment ago (bound, then released), or -1.
// Another process may take it before it is used, so callers retry.
inline int PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(0);
  const int port = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? BoundPort(fd) : -1;
  ::close(fd);
  return port;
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
