#pragma once

// A helper process for tests (a TLS server in Python, say) that prints one
// line when it is ready and leaves when its standard input closes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/wait_until.h"

extern char** environ;

namespace testsupport {

// The end of a Python TLS test server: `srv` (an http.server server built by
// the script before it) is wrapped in TLS with the files named by `cert` and
// `key`, prints its port as its first line, and serves until its standard
// input closes (at most five minutes).
inline constexpr const char* kPythonServeTls = R"PY(
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)

def leave_when_parent_goes():
    sys.stdin.buffer.read()
    os._exit(0)

threading.Thread(target=leave_when_parent_goes, daemon=True).start()
limit = threading.Timer(300, os._exit, args=(0,))
limit.daemon = True
limit.start()
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// A child process whose stdin we hold: closing it tells the child to leave.
struct Child {
  pid_t pid = -1;
  int stdin_w = -1;
};

inline bool Spawn(const std::vector<std::string>& args, Child* child, std::string* first_line) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return false;
  }
  child->pid = pid;
  child->stdin_w = in_pipe[1];
  // The first line, read with a deadline.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ok = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(out_pipe[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    line.push_back(c);
  }
  close(out_pipe[0]);
  *first_line = line;
  return ok;
}

inline void Stop(Child* child) {
  if (child->pid <= 0) return;
  if (child->stdin_w >= 0) close(child->stdin_w);
  child->stdin_w = -1;
  int status = 0;
  bool gone = testsupport::WaitUntil(
      [&] { return waitpid(child->pid, &status, WNOHANG) == child->pid; }, std::chrono::seconds(5));
  if (!gone) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, &status, 0);
  }
  child->pid = -1;
}

}  // namespace testsupport
