// The port picker two test runs share a machine through: a port handed to one
// process is never handed to another while it lives, and no connection's
// local port can take it first.

#include "support/loopback.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Each process picks this many ports, and the parent expects exactly this many lines from the
// child.
constexpr int kPicks = 200;

// Keeps every port it picks without releasing any, because each port's lock stays held until the
// process ends; a failed pick shows up as -1.
std::vector<int> PickMany() {
  std::vector<int> ports;
  for (int i = 0; i < kPicks; ++i) ports.push_back(testsupport::PickFreePort());
  return ports;
}

TEST(PickFreePort, TwoProcessesPickingAtOnceNeverShareAPort) {
  // `ports` carries the child's picks to the parent as decimal lines; `done` is closed by the
  // parent after it has picked, and the child's read then sees end of stream.
  int ports[2], done[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its picks and then waits, so its locks stay held while the parent picks; exit
  // 2 means a short write, 3 a read that did not end the stream.
  if (child == 0) {
    ::close(ports[0]);
    ::close(done[1]);
    for (int port : PickMany()) {
      const std::string line = std::to_string(port) + "\n";
      if (::write(ports[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
    }
    ::close(ports[1]);
    // Keeps its ports until the parent has picked its own.
    char c;
    ::_exit(::read(done[0], &c, 1) == 0 ? 0 : 3);
  }
  ::close(ports[1]);
  ::close(done[0]);
  // The parent picks while the child holds its locks, so any port handed to both would show up in
  // `all`.
  const std::vector<int> mine = PickMany();
  std::string theirsText;
  char buf[4096];
  for (ssize_t n; (n = ::read(ports[0], buf, sizeof(buf))) > 0;) theirsText.append(buf, static_cast<size_t>(n));
  ::close(ports[0]);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::set<int> all;
  for (int port : mine) {
    ASSERT_GT(port, 0);
    EXPECT_TRUE(all.insert(port).second) << "picked twice in one process: " << port;
  }
  int theirs = 0;
  // Each line is one child port; `theirs` counts the lines, so a lost or extra line fails the
  // final count.
  for (size_t at = 0, end; (end = theirsText.find('\n', at)) != std::string::npos; at = end + 1, ++theirs) {
    const int port = std::stoi(theirsText.substr(at, end - at));
    ASSERT_GT(port, 0);
    EXPECT_TRUE(all.insert(port).second) << "handed to both processes: " << port;
  }
  EXPECT_EQ(theirs, kPicks);
}

TEST(PickFreePort, APickedPortIsOutsideTheKernelsEphemeralRangeAndBindable) {
  int low = 0, high = 0;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%d %d", &low, &high), 2);
  std::fclose(f);
  const int port = testsupport::PickFreePort();
  ASSERT_GT(port, 0);
  // The picker draws from below the low bound, so the port must fall outside the range.
  EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a = testsupport::LoopbackAddress(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << errno;
  ::close(fd);
}

}  // namespace
