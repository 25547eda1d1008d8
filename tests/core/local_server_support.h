#pragma once

// Helpers of the local server tests: a blocking loopback HTTP client that
// plays a user's program, a raw push-port reader, a log capture and a
// recorder of forwarded requests.

#include <arpa/inet.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace localtest {

using testsupport::PickFreePort;

// One blocking TCP connection to 127.0.0.1:port with a 5-second receive
// time-out on every read.
class Conn {
 public:
  explicit Conn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected; }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `n` bytes are buffered; false at time-out or end of stream.
  bool ReadAtLeast(size_t n) {
    char chunk[65536];
    while (buffered.size() < n) {
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      buffered.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  // Takes `n` bytes off the front (after ReadAtLeast(n)).
  std::string Take(size_t n) {
    std::string out = buffered.substr(0, n);
    buffered.erase(0, n);
    return out;
  }

  // One whole HTTP response (head and Content-Length body); "" at time-out.
  std::string ReadResponse() {
    char chunk[65536];
    for (;;) {
      const auto headEnd = buffered.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto cl = buffered.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) {
          const size_t len = std::stoul(buffered.substr(cl + 16));
          if (buffered.size() >= headEnd + 4 + len) return Take(headEnd + 4 + len);
        }
      }
      const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) return "";
      buffered.append(chunk, static_cast<size_t>(got));
    }
  }

  // The body of ReadResponse.
  std::string ReadBody() {
    const std::string res = ReadResponse();
    const auto headEnd = res.find("\r\n\r\n");
    return headEnd == std::string::npos ? "" : res.substr(headEnd + 4);
  }

  // True when the peer closed the connection (or the wait timed out with
  // nothing read).
  bool ReadsEndOfStream() {
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }

  // Sends `req` and returns the answer body.
  std::string Exchange(const std::string& req) {
    if (!Send(req)) return "";
    return ReadBody();
  }

 private:
  int fd = -1;
  bool connected = false;
  std::string buffered;
};

// A POST request as a program sends it.
inline std::string Post(const std::string& path, const std::string& body, int port,
                        const std::string& extraHeaders = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Collects every log line written while it is alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back({severity, std::string(message, len)});
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l.second + "\n";
    return out;
  }
  // Lines containing `needle`, with their severities.
  std::vector<std::pair<google::LogSeverity, std::string>> Find(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<google::LogSeverity, std::string>> out;
    for (const auto& l : lines) {
      if (l.second.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<google::LogSeverity, std::string>> lines;
};

}  // namespace localtest
