/*
 * Finds ports and starts listening for the simulated servers: PickFreePort asks the kernel for an
 * unused port, and ListenOn tries fresh ports again when another process takes one before the
 * server listens.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvsim {

int PickFreePort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = 0;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof(a);
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int ListenOn(SimTcpServer& server, const std::string& host, int port) {
  // Twenty picks for port 0, a single try for a fixed port; a Listen that refuses outright ends
  // the attempts at once.
  const int attempts = port == 0 ? 20 : 1;
  server.SetAddr(host);
  for (int i = 0; i < attempts; ++i) {
    const int p = port == 0 ? PickFreePort(host) : port;
    if (p <= 0) continue;
    server.SetPort(p);
    if (!server.Listen()) return -1;
    const ServerState s = server.WaitForStates({ServerState::Listening, ServerState::ListenFailed}, 5.0);
    if (s == ServerState::Listening) return p;
    server.CloseSync(5.0);
  }
  return -1;
}

}  // namespace qvsim
