#include "tools/platform.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr int kSignalCount = sizeof(kInterruptSignals) / sizeof(kInterruptSignals[0]);

// State shared with the signal handler. Written only while no handler of ours
// is installed (or before the handler can fire), read by the handler.
struct ConsoleState {
  struct termios saved {};
  volatile sig_atomic_t has_saved = 0;
  volatile sig_atomic_t interrupted = 0;  // number of the signal that cut the entry short
  struct sigaction old_actions[kSignalCount] {};
  bool installed[kSignalCount] = {};
};

ConsoleState g_console;
// One console entry at a time: the state above is process-wide.
std::mutex g_console_mutex;

extern "C" void RestoreTerminalOnSignal(int sig) {
  const int saved_errno = errno;
  if (g_console.has_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_console.saved);
  g_console.interrupted = sig;
  // Hand the signal back to whoever had it before the entry. It is blocked
  // while this handler runs, so it is delivered right after we return.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kInterruptSignals[i] == sig) sigaction(sig, &g_console.old_actions[i], nullptr);
  }
  raise(sig);
  errno = saved_errno;
}

// Puts standard input into no-echo, non-line mode for its lifetime, if it is a
// terminal, and makes sure an interrupt signal cannot leave it that way.
class RawConsole {
 public:
  RawConsole() : lock_(g_console_mutex) {
    g_console.interrupted = 0;
    struct termios saved {};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;  // not a terminal
    g_console.saved = saved;
    g_console.has_saved = 1;

    struct sigaction ours {};
    ours.sa_handler = RestoreTerminalOnSignal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = 0;  // no SA_RESTART: the read must see the interruption
    for (int i = 0; i < kSignalCount; ++i) {
      struct sigaction old {};
      if (sigaction(kInterruptSignals[i], nullptr, &old) != 0) continue;
      if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
      g_console.old_actions[i] = old;
      if (sigaction(kInterruptSignals[i], &ours, nullptr) == 0) g_console.installed[i] = true;
    }

    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);  // ISIG stays: Ctrl-C still works
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }

  ~RawConsole() {
    if (!g_console.has_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_console.saved);
    for (int i = 0; i < kSignalCount; ++i) {
      if (!g_console.installed[i]) continue;
      sigaction(kInterruptSignals[i], &g_console.old_actions[i], nullptr);
      g_console.installed[i] = false;
    }
    g_console.has_saved = 0;
  }

  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;

  bool Interrupted() const { return g_console.interrupted != 0; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// One byte of standard input as 0..255, or -1 at end of input, on a read
// error, or when the entry was interrupted. The wait is sliced so that an
// interrupt handled on another thread still ends the entry promptly.
int ReadKey(const RawConsole& console) {
  unsigned char c = 0;
  for (;;) {
    if (console.Interrupted()) return -1;
    struct pollfd pfd {};
    pfd.fd = STDIN_FILENO;
    pfd.events = POLLIN;
    int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0) return -1;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

void Echo(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence that `lead` starts.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Index of the first byte of the last character of a non-empty `text`.
size_t LastCharStart(const std::string& text) {
  size_t i = text.size() - 1;
  while (i > 0 && IsContinuation(static_cast<unsigned char>(text[i]))) --i;
  return i;
}

}  // namespace

std::string Platform::utf8_to_local(const std::string& text) { return text; }

std::string Platform::local_to_utf8(const std::string& text) { return text; }

std::string Platform::GetOSVersion() {
  struct utsname info {};
  if (uname(&info) != 0) return std::string();
  return info.release;
}

char Platform::GetInputChar() {
  RawConsole console;
  return static_cast<char>(ReadKey(console));
}

std::string Platform::GetInputPassword() {
  std::string text;
  std::fflush(stdout);  // the caller's prompt comes before the first star
  RawConsole console;
  for (;;) {
    const int key = ReadKey(console);
    if (console.Interrupted()) {
      // The user cancelled and the process lives on: do not hand back a
      // partial secret as if it were the whole one.
      text.clear();
      Echo("\n");
      return text;
    }
    if (key < 0 || key == '\n' || key == '\r') {
      Echo("\n");
      return text;
    }
    const unsigned char c = static_cast<unsigned char>(key);
    if (c == 8 || c == 127) {
      if (text.empty()) continue;
      text.erase(LastCharStart(text));
      Echo("\b \b");
    } else if (c >= 32 && c <= 126) {
      text.push_back(static_cast<char>(c));
      Echo("*");
    } else if (c >= 0xC2 && c <= 0xF4) {  // lead byte of a multi-byte character
      text.push_back(static_cast<char>(c));
      Echo("*");
    } else if (IsContinuation(c) && !text.empty()) {
      // Kept only while the last character still lacks bytes; a stray one
      // would otherwise glue itself to an unrelated character.
      const size_t start = LastCharStart(text);
      const size_t need = SequenceLength(static_cast<unsigned char>(text[start]));
      if (need > 1 && text.size() - start < need) text.push_back(static_cast<char>(c));
    }
    // Other control characters and bytes that are never UTF-8 are ignored.
  }
}
