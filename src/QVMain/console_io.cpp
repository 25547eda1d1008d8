/*
 * Writes console text in one flushed write, and reads standard input one byte per read, polling
 * the stop descriptor beside it so that a stop signal ends a pending read at once; Lower changes
 * ASCII letters only.
 */
#include "console_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "stop_signals.h"

namespace console {

void Say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    // A stop asked for by a signal must not wait for a line that may never
    // come.
    struct pollfd fds[2] = {{stopsignals::WakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return any;
    // The stop descriptor is checked first, so a stop wins over waiting input and gives false even
    // when part of a line was already read.
    if (fds[0].revents != 0) return false;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') return true;
    // Bytes past the limit are still read but dropped, which consumes the rest of an overlong line
    // up to its line feed.
    if (line.size() < kMaxLineBytes) line.push_back(c);
  }
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace console
