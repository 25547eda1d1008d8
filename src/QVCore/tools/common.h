#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Clock, request-identifier, time-text and log-text helpers. No state, no
// instances; every function may be called from any thread and never blocks
// for long.
//
// Two clocks, two jobs:
//  - NowSinceEpoch_MS() is the wall clock. Use it for what is shown or sent as
//    a point in time: log and message texts, requestTime-style fields. It can
//    jump (NTP, the administrator), so never measure a duration with it.
//  - SteadyNow_MS() is monotonic. Use it for everything that measures elapsed
//    time: time-outs, heartbeat intervals and misses, expiry, last-receive
//    ages. Its values mean nothing outside this process and are never shown.
class Common {
 public:
  Common() = delete;

  // Wall-clock time as whole milliseconds since the Unix epoch. Any thread.
  static int64_t NowSinceEpoch_MS();

  // Milliseconds of the monotonic clock (arbitrary origin, never goes back).
  // Any thread.
  static int64_t SteadyNow_MS();

  // A new random (version 4, RFC 4122 variant) UUID from the operating
  // system's random source: 36 characters, lower-case hex in groups of
  // 8-4-4-4-12. Any thread.
  static std::string GenUuid();

  // Local time of the epoch milliseconds as "%Y-%m-%d %H:%M:%S.mmm".
  // Times before the epoch are floored, so -1 is 999 ms past the previous
  // second. A value the C library cannot convert gives its decimal digits.
  // Any thread.
  static std::string TimeFormat(int64_t time_ms);

  // True when records of `severity` (0 INFO, 1 WARNING, 2 ERROR, 3 FATAL)
  // reach the log at all. The request and push paths build a line's text
  // only then: the logging library would format and drop it. Any thread.
  static bool LogOn(int severity);

  // Bytes that came from outside (a local program, an upstream peer), made
  // fit for one log line: control bytes (C0, DEL, and the C1 controls
  // U+0080..U+009F) and every byte that is not part of well-formed UTF-8 are
  // written as \xNN (two upper-case hex digits); everything else, Chinese
  // included, stays as it is. When nothing needs escaping the result is
  // `text` itself and nothing is copied; otherwise the escaped text is built
  // in `storage` and the result views it. Any thread.
  static std::string_view EscapeForLog(std::string_view text, std::string& storage);

  // The same for a text the caller owns: replaced by its escaped form only
  // when it needs one. Any thread.
  static void EscapeForLogInPlace(std::string& text);
};

// A text from outside, as it is put into a log line: with fmt ("{}") or a
// stream it is written as Common::EscapeForLog makes it. Holds a view only,
// so it must not outlive the text.
struct LogText {
  explicit LogText(std::string_view text) : text(text) {}
  std::string_view text;
};

inline std::ostream& operator<<(std::ostream& os, const LogText& t) {
  std::string storage;
  return os << Common::EscapeForLog(t.text, storage);
}

template <>
struct fmt::formatter<LogText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const LogText& t, FormatContext& ctx) const {
    std::string storage;
    return fmt::formatter<std::string_view>::format(Common::EscapeForLog(t.text, storage), ctx);
  }
};
