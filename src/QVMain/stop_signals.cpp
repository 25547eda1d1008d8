#include "stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <glog/logging.h>

#include "QVTools.h"
#include "console_io.h"

namespace stopsignals {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The shutdown watchdog's exit status and delay, as core_cleanup arms it:
// a stop asked for by a signal is bounded from the moment it is asked.
constexpr int kWatchdogExitCode = 10001;
constexpr int kWatchdogSec = 3;

enum Phase : int {
  kSteps = 0,    // before the command loop: the watcher ends the process
  kServing = 1,  // the command loop carries the stop out
  kEnding = 2,   // the watcher is ending the process
};

// Written before the handlers are installed, only read afterwards.
int g_signalPipe[2] = {-1, -1};  // handler -> watcher
int g_wakePipe[2] = {-1, -1};    // watcher -> command loop; never drained

std::atomic<int> g_first{0};  // lock-free, so usable in the handler
std::atomic<int> g_phase{kSteps};
std::atomic<bool> g_wake{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");

extern "C" void OnStopSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  g_first.compare_exchange_strong(none, sig);
  const unsigned char byte = static_cast<unsigned char>(sig);
  // The write end does not block: with a full pipe the byte is dropped, and
  // the watcher has one from an earlier signal to wake on.
  const ssize_t written = write(g_signalPipe[1], &byte, 1);
  (void)written;
  errno = savedErrno;
}

// Before the command loop: nothing serves local programs yet, and the main
// thread may be held by a facade call or a prompt for seconds.
[[noreturn]] void EndDuringSteps(int sig) {
  console::Say(StopLine(sig));
  const int code = 128 + sig;
  if (google::IsGoogleLoggingInitialized()) {
    LOG(WARNING) << "stop signal=" << Name(sig) << " before the command loop, exit " << code;
    DEVezoROR::QVTools::QuickExit(code, 0);  // flushes the console and the logs
  }
  // Logging is not set up yet (a record would land on the console).
  std::fflush(stdout);
  std::_Exit(code);
}

void Watch() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = read(g_signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int sig = g_first.load();
    if (g_phase.load() == kEnding || g_wake.load()) continue;  // already stopping
    int steps = kSteps;
    if (g_phase.compare_exchange_strong(steps, kEnding)) EndDuringSteps(sig);
    // The command loop runs: it is the loop's stop to carry out.
    LOG(WARNING) << "stop signal=" << Name(sig) << ", closing as after q";
    DEVezoROR::QVTools::QuickExit(kWatchdogExitCode, kWatchdogSec);
    g_wake.store(true);
    const unsigned char wake = 1;
    const ssize_t written = write(g_wakePipe[1], &wake, 1);
    (void)written;
  }
}

bool Ignored(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return false;
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

bool Install() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(g_wakePipe, O_CLOEXEC) != 0 || fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK) != 0) {
    ClosePipe(g_signalPipe);
    ClosePipe(g_wakePipe);
    return false;
  }
  try {
    std::thread(Watch).detach();
  } catch (const std::system_error&) {
    ClosePipe(g_signalPipe);
    ClosePipe(g_wakePipe);
    return false;
  }
  struct sigaction ours {};
  ours.sa_handler = OnStopSignal;
  sigemptyset(&ours.sa_mask);
  // The signal lands on any thread; the core's blocking calls go on.
  ours.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    if (!Ignored(sig)) sigaction(sig, &ours, nullptr);
  }
  return true;
}

bool EnterCommandLoop() {
  int steps = kSteps;
  return g_phase.compare_exchange_strong(steps, kServing);
}

void AwaitEnd() {
  // The watcher's exit flushes for at most two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::_Exit(128 + Received());
}

void HaltIfStopping() {
  if (Received() != 0 && g_phase.load() != kServing) AwaitEnd();
}

int Received() { return g_first.load(); }

int WakeFd() { return g_wakePipe[0]; }

bool WaitForStop(std::chrono::milliseconds timeout) {
  if (g_wake.load()) return true;
  struct pollfd pfd {};
  pfd.fd = WakeFd();
  pfd.events = POLLIN;
  // A negative descriptor (no Install) makes this a plain sleep; an
  // interrupted wait ends early, which the callers' loops allow.
  poll(&pfd, 1, static_cast<int>(timeout.count()));
  return g_wake.load();
}

std::string StopLine(int sig) { return fmt::format("收到{}信号，退出\n", Name(sig)); }

const char* Name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "unknown signal";
  }
}

}  // namespace stopsignals
