/*
 * Drives the Platform console helpers from a real terminal and from pipes, and checks what they
 * echo, what they return and what they leave behind. PtyChild forks a child whose controlling
 * terminal is a new pseudo-terminal. The test waits until the child has turned off echo and line
 * mode, types keys through the master, and reads the echoed screen up to a marker. It then
 * collects the child's returned text from a separate pipe and reaps the child. PasswordEntryBody,
 * run in the child, compares the terminal settings before and after the entry, so its result
 * carries both a restore verdict and the password. PipedConsole swaps standard input and output
 * for pipes inside the test process, so the same calls run without a terminal; all keys must be
 * written and the input closed before the call starts.
 */
#include "tools/platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper bound for each blocking step (waiting for raw mode, reading the screen or the result,
// waiting for the exit), so a wrong result fails the test instead of hanging it.
constexpr milliseconds kStepTimeout{5000};
// Written by the child only after the entry returns, on the same terminal as the echo, so reading
// the screen up to it means all of the entry's echo has already arrived.
constexpr char kEndMarker[] = "#END#";

// Milliseconds left until deadline, clamped at zero because poll treats a negative timeout as
// waiting forever; for example, a deadline 3 ms in the past gives 0, and ReadUntil then stops.
int RemainingMs(steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Loops over short writes and retries on EINTR; any other error gives up quietly and leaves the
// rest unwritten, while a return of 0 just loops again.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Reads `fd` until `stop(collected)` holds, end of data, or the deadline.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& stop,
                      milliseconds timeout = kStepTimeout) {
  // One deadline for the whole read rather than one per poll, so a trickle of small reads cannot
  // stretch the wait past timeout.
  const auto deadline = steady_clock::now() + timeout;
  std::string out;
  // The stop test looks at everything collected so far and runs before each read, so a read chunk
  // of up to 256 bytes may carry data past the point where it first holds.
  while (!stop(out)) {
    const int left = RemainingMs(deadline);
    if (left == 0) break;
    struct pollfd pfd {fd, POLLIN, 0};
    // Waits at most the remaining time; a timeout (0) or any error other than EINTR ends the read
    // with what was collected.
    int ready = poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of data, which the result pipe gives once the child's write end is closed; a read
    // error also ends the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A child process whose controlling terminal is a fresh pseudo-terminal. The
// test plays the keyboard and the screen on the master side; the child runs
// `body` and sends what it returns back over a pipe.
class PtyChild {
 public:
  // Kills and reaps a child still running, so a failed assertion leaves no stray process or
  // zombie, then closes each descriptor still open; Wait and CloseMaster set their fields to -1 so
  // the destructor does not handle them again.
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, result_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Returns false if openpty, pipe or fork fails; the pty descriptors already opened stay in the
  // fields for the destructor to close.
  bool Start(const std::function<std::string()>& body) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return false;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    // Without this flush, output buffered in the parent would be copied into the child and written
    // a second time when the child flushes stdout.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The child keeps only the pipe's write end and the slave; once the child has dropped its
      // copy, the parent holds the only master, so CloseMaster really hangs the terminal up.
      close(pipe_fds[0]);
      close(master_);
      // Closing the master hangs the terminal up; the child must live on to
      // report what the entry returned.
      signal(SIGHUP, SIG_IGN);
      // login_tty makes the slave the child's controlling terminal and its stdin, stdout and
      // stderr; exit code 90 marks this failure, so Wait's status tells it apart from a normal
      // exit 0.
      if (login_tty(slave_) != 0) _exit(90);
      // The body runs with the terminal as its standard streams; its return value goes to the
      // parent over the pipe, kept apart from anything echoed on the screen.
      const std::string result = body();
      WriteAll(pipe_fds[1], result);
      close(pipe_fds[1]);
      // _exit skips atexit handlers and stdio flushing inherited from the test process, so the
      // child does not run the test framework's exit work.
      _exit(0);
    }
    // The parent closes its write end so that Result sees end of data once the child closes its
    // own end or exits.
    close(pipe_fds[1]);
    result_ = pipe_fds[0];
    return true;
  }

  // The child has switched its terminal to no-echo, non-line mode.
  bool WaitForRawMode() {
    return testsupport::WaitUntil(
        [this] {
          struct termios t {};
          // Reads the settings through the parent's own slave descriptor, which sees the terminal
          // the child changed; keys typed before raw mode could be echoed or held for a whole line
          // by the terminal driver.
          return tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON);
        },
        kStepTimeout);
  }

  // Bytes written to the master arrive on the child's stdin as if typed at a keyboard.
  void Type(const std::string& keys) { WriteAll(master_, keys); }

  // What the child wrote to its terminal, up to and including `marker`.
  std::string ScreenUntil(const std::string& marker) {
    // Bounded by kStepTimeout, so if the marker never comes this returns whatever arrived, and the
    // caller's equality check fails.
    return ReadUntil(master_, [&](const std::string& s) { return Contains(s, marker); });
  }

  std::string Result() {
    // The stop test never holds, so only end of data, an error or kStepTimeout ends the read; end
    // of data comes when the child closes the pipe or exits.
    return ReadUntil(result_, [](const std::string&) { return false; });
  }

  // Exit status of the child; kills it if it does not end in time.
  int Wait() {
    // Polls with WNOHANG so a hung child cannot block the test; on timeout it kills the child and
    // returns the SIGKILL status, and clearing pid_ keeps the destructor from killing and reaping
    // a second time.
    int status = -1;
    const bool ended = testsupport::WaitUntil(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kStepTimeout);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return status;
  }

  void CloseMaster() {
    // Closing the only master hangs up the terminal; SIGHUP is ignored in the child, so it lives
    // on to report what the entry returned.
    close(master_);
    master_ = -1;
  }

  // Local mode flags as read through the parent's slave descriptor; if they cannot be read it
  // returns 0, and the ECHO and ICANON check then fails.
  tcflag_t SlaveLocalFlags() const {
    struct termios t {};
    return tcgetattr(slave_, &t) == 0 ? t.c_lflag : 0;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int result_ = -1;
};

// Compares the local, input and output flags plus VMIN and VTIME; c_cflag, the other control
// characters and the speeds are not compared.
bool SameLineSettings(const struct termios& a, const struct termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Child body: one password entry; reports "R" when the terminal settings
// after the entry equal those before, "N" otherwise, then the password.
std::string PasswordEntryBody() {
  // before is read ahead of the entry, so it holds the terminal's line-mode settings and not the
  // raw ones.
  struct termios before {}, after {};
  tcgetattr(STDIN_FILENO, &before);
  const std::string password = Platform::GetInputPassword();
  // A failed tcgetattr after the entry, as on a hung-up terminal, counts as not restored.
  const bool restored = tcgetattr(STDIN_FILENO, &after) == 0 && SameLineSettings(before, after);
  std::fputs(kEndMarker, stdout);
  std::fflush(stdout);
  // The first byte is the verdict and the rest is the password; tests compare or strip that byte
  // accordingly.
  return (restored ? "R" : "N") + password;
}

// One keystroke script: keys as typed into the master, the password the entry should return, and
// the echo expected on the screen before the marker.
struct EntryCase {
  const char* name;
  std::string keys;
  std::string password;
  std::string screen;  // the pty turns the entry's "\n" into "\r\n"
};

// Makes the test framework print a case by its name in failure messages instead of dumping its
// bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class PasswordOnTerminalTest : public ::testing::TestWithParam<EntryCase> {};

// Types the whole script at once after raw mode is on, then checks the echo, the returned
// password, a normal exit 0, and that echo and line mode are back on.
TEST_P(PasswordOnTerminalTest, MasksKeysAndRestoresTheTerminal) {
  const EntryCase& c = GetParam();
  PtyChild child;
  ASSERT_TRUE(child.Start(PasswordEntryBody));
  ASSERT_TRUE(child.WaitForRawMode());
  child.Type(c.keys);
  EXPECT_EQ(child.ScreenUntil(kEndMarker), c.screen + kEndMarker);
  EXPECT_EQ(child.Result(), "R" + c.password);
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked from the parent after the child is gone, so it shows what the entry left on the
  // terminal.
  EXPECT_EQ(child.SlaveLocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

// The first case as an example: a and b each echo a star, DEL (0x7f) erases b with
// backspace-space-backspace, c adds a star, and carriage return ends the entry with a newline that
// the pty turns into \r\n, giving ac. Literals such as "ab\x7f" "c\r" are split because a hex
// escape would otherwise take the following hex digit c into its byte. \xc3\xa9 is a two-byte
// UTF-8 sequence and \xf0\x9f\x98\x80 a four-byte one: each gets a single star, and one erase
// removes every byte of the last sequence.
INSTANTIATE_TEST_SUITE_P(
    Keys, PasswordOnTerminalTest,
    ::testing::Values(
        EntryCase{"DeleteRemovesLastCharacter", "ab\x7f" "c\r", "ac", "**\b \b*\r\n"},
        EntryCase{"BackspaceRemovesLastCharacter", "ab\b" "c\n", "ac", "**\b \b*\r\n"},
        EntryCase{"BackspaceOnEmptyEntryWritesNothing", "\x7f\b" "a\r", "a", "*\r\n"},
        EntryCase{"Utf8CharacterKeptWithOneStar", "\xc3\xa9x\r", "\xc3\xa9x", "**\r\n"},
        EntryCase{"FourByteCharacterKeptWithOneStar", "\xf0\x9f\x98\x80\r",
                  "\xf0\x9f\x98\x80", "*\r\n"},
        EntryCase{"BackspaceRemovesWholeUtf8Character", "a\xe2\x82\xac\x7f\r", "a",
                  "**\b \b\r\n"},
        EntryCase{"ByteFFAndControlCharactersAreIgnored", "\xff\x01" "a\x1b" "b\r", "ab",
                  "**\r\n"},
        EntryCase{"StrayContinuationBytesAreIgnored", "\x80" "a\x80\xc3\xa9\xa9\r",
                  "a\xc3\xa9", "**\r\n"},
        EntryCase{"EnterOnEmptyEntryGivesEmptyText", "\r", "", "\r\n"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// Waits until both stars are on screen before the hangup, so both keys were taken by the entry
// before input closes.
TEST(PasswordOnTerminal, ClosedInputEndsEntryWithWhatWasTyped) {
  PtyChild child;
  ASSERT_TRUE(child.Start(PasswordEntryBody));
  ASSERT_TRUE(child.WaitForRawMode());
  child.Type("xy");
  EXPECT_EQ(child.ScreenUntil("**"), "**");
  child.CloseMaster();
  // The hung-up terminal can no longer report its settings; only the text counts.
  const std::string result = child.Result();
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.substr(1), "xy");
  // The child exits normally rather than by signal because SIGHUP is ignored in it.
  EXPECT_TRUE(WIFEXITED(child.Wait()));
}

// Ctrl-C (0x03) must reach the child as SIGINT rather than as a key, and the entry must put echo
// and line mode back before the default action ends the process.
TEST(PasswordOnTerminal, CtrlCRestoresTheTerminalBeforeTheProcessDies) {
  PtyChild child;
  ASSERT_TRUE(child.Start(PasswordEntryBody));
  ASSERT_TRUE(child.WaitForRawMode());
  child.Type("a");
  EXPECT_EQ(child.ScreenUntil("*"), "*");
  child.Type("\x03");
  const int status = child.Wait();
  // The status must show death by SIGINT itself, so restoring the terminal must not turn the
  // signal into an ordinary exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(child.SlaveLocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

// SIGTERM is sent right after raw mode is on, with no keys typed, so restoring is checked while
// the entry is idle waiting for input.
TEST(PasswordOnTerminal, SigtermRestoresTheTerminalBeforeTheProcessDies) {
  PtyChild child;
  ASSERT_TRUE(child.Start(PasswordEntryBody));
  ASSERT_TRUE(child.WaitForRawMode());
  kill(child.pid(), SIGTERM);
  const int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(child.SlaveLocalFlags() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

// Written only by the child's handler and read after the entry returns; volatile sig_atomic_t
// makes that write valid inside a signal handler.
volatile sig_atomic_t g_sigint_calls = 0;
// Given C linkage for use as a sigaction handler; later compared by address to see whether the
// handler is back in place.
extern "C" void CountSigint(int) { g_sigint_calls = g_sigint_calls + 1; }

// With the program's own SIGINT handler installed, Ctrl-C must cancel the entry rather than kill
// the process: the result must hold R and none of the typed bytes s and e, then the handler check
// and a call count of 1.
TEST(PasswordOnTerminal, CtrlCWithOwnHandlerRunsItOnceAndCancelsTheEntry) {
  PtyChild child;
  ASSERT_TRUE(child.Start([] {
    struct sigaction sa {};
    sa.sa_handler = CountSigint;
    sigemptyset(&sa.sa_mask);
    // sa_flags stays 0 from the empty initializer, so the handler is installed without SA_RESTART
    // or SA_RESETHAND.
    sigaction(SIGINT, &sa, nullptr);
    std::string report = PasswordEntryBody();
    struct sigaction now {};
    // A null new action only queries the handler now installed, after the entry has returned.
    sigaction(SIGINT, nullptr, &now);
    report += now.sa_handler == CountSigint ? "|handler-kept" : "|handler-lost";
    report += "|calls=" + std::to_string(g_sigint_calls);
    return report;
  }));
  ASSERT_TRUE(child.WaitForRawMode());
  child.Type("se");
  EXPECT_EQ(child.ScreenUntil("**"), "**");
  child.Type("\x03");
  // The cancelled entry still ends the line: only \r\n comes before the marker, with no further
  // stars.
  EXPECT_EQ(child.ScreenUntil(kEndMarker), std::string("\r\n") + kEndMarker);
  // Restored, no partial secret handed back, handler back in place and run once.
  EXPECT_EQ(child.Result(), "R|handler-kept|calls=1");
  EXPECT_TRUE(WIFEXITED(child.Wait()));
}

// GetInputChar must return a single key without waiting for Enter and without echoing it, so only
// the marker may appear on screen.
TEST(InputCharOnTerminal, ReadsOneKeyWithoutEchoAndRestoresTheTerminal) {
  PtyChild child;
  ASSERT_TRUE(child.Start([] {
    struct termios before {}, after {};
    tcgetattr(STDIN_FILENO, &before);
    const char key = Platform::GetInputChar();
    const bool restored = tcgetattr(STDIN_FILENO, &after) == 0 && SameLineSettings(before, after);
    std::fputs(kEndMarker, stdout);
    std::fflush(stdout);
    // The std::string is built first because adding a char to the "R" or "N" pointer would do
    // pointer arithmetic instead of appending.
    return std::string(restored ? "R" : "N") + key;
  }));
  ASSERT_TRUE(child.WaitForRawMode());
  child.Type("q");  // no Enter: line mode is off
  EXPECT_EQ(child.ScreenUntil(kEndMarker), kEndMarker);
  EXPECT_EQ(child.Result(), "Rq");
  EXPECT_TRUE(WIFEXITED(child.Wait()));
}

// Standard input and output replaced by pipes for the duration of one test.
class PipedConsole {
 public:
  // Flushes first so output already buffered goes to the real console and not into the test's
  // pipe, then keeps duplicates of the original descriptors for the destructor to put back.
  PipedConsole() {
    std::fflush(stdout);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    int in[2], out[2];
    // If either pipe cannot be made, stdin and stdout are left as they are and keys_ and screen_
    // stay -1.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    keys_ = in[1];
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    screen_ = out[0];
  }
  // Flushes the entry's buffered output into the pipe before stdout is pointed back, then restores
  // both descriptors and closes every pipe end still held.
  ~PipedConsole() {
    std::fflush(stdout);
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    for (int fd : {saved_in_, saved_out_, keys_, screen_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Everything must be typed before the entry starts: the test is one thread.
  void Type(const std::string& keys) { WriteAll(keys_, keys); }
  // Closing the write end gives end of input once the queued keys are read; without it, a read
  // past them would block the single test thread forever.
  void CloseInput() {
    close(keys_);
    keys_ = -1;
  }
  // What the entry wrote; it has returned, so all of it is in the pipe.
  std::string Screen() {
    // The entry's echo may still sit in stdio's buffer, so it is flushed into the pipe before
    // reading.
    std::fflush(stdout);
    std::string out;
    struct pollfd pfd {screen_, POLLIN, 0};
    char buf[256];
    // A zero-timeout poll reads only what is already in the pipe, because its write end stays open
    // as stdout and a plain read on an empty pipe would block.
    while (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
      ssize_t n = read(screen_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int saved_in_ = -1, saved_out_ = -1, keys_ = -1, screen_ = -1;
};

// From a pipe the entry reads only up to the newline: c and d stay in stdin for GetInputChar, and
// after them end of input comes back as -1 cast to char. The echo ends in a bare \n because no
// terminal adds \r.
TEST(PasswordFromPipe, ReturnsTheLineAndLeavesTheRestUnread) {
  PipedConsole console;
  console.Type("ab\x7f" "c\ncd");
  console.CloseInput();
  EXPECT_EQ(Platform::GetInputPassword(), "ac");
  EXPECT_EQ(console.Screen(), "**\b \b*\n");
  EXPECT_EQ(Platform::GetInputChar(), 'c');
  EXPECT_EQ(Platform::GetInputChar(), 'd');
  EXPECT_EQ(Platform::GetInputChar(), static_cast<char>(-1));
}

// The 0xFF byte is dropped as on a terminal, and end of input without a newline ends the entry
// with xy, still followed by a newline on screen.
TEST(PasswordFromPipe, EndOfInputEndsEntryWithWhatWasTyped) {
  PipedConsole console;
  console.Type("\xffxy");
  console.CloseInput();
  EXPECT_EQ(Platform::GetInputPassword(), "xy");
  EXPECT_EQ(console.Screen(), "**\n");
}

TEST(PlatformTest, EncodingConversionsKeepEveryByte) {
  // The explicit length 9 keeps the embedded NUL and the bytes after it in the string; both
  // conversions must give it back byte for byte.
  const std::string text("caf\xc3\xa9 \x00 \xff", 9);
  EXPECT_EQ(Platform::utf8_to_local(text), text);
  EXPECT_EQ(Platform::local_to_utf8(text), text);
}

TEST(PlatformTest, OsVersionIsTheKernelRelease) {
  const std::string release = Platform::GetOSVersion();
  ASSERT_FALSE(release.empty());
  // Only checks that the text is non-empty and contains at least one digit.
  EXPECT_NE(release.find_first_of("0123456789"), std::string::npos) << release;
}

}  // namespace
