#pragma once

// The log cache of graphical hosts: a sink registered with the logging
// library formats every record into one line and keeps it in a bounded,
// process-wide cache; core_get_logcache (QVCore.h) hands the lines out and
// empties the cache.
//
// Bounds: the cache keeps the newest lines. Before a line is added, a cache
// of more than kMaxLines lines drops its oldest down to kKeepLines, and the
// oldest lines are then dropped until the new one fits into kMaxBytes; a
// single line longer than kMaxLineBytes is cut to that length. So the cache
// never holds more than kMaxLines + 1 lines nor more than kMaxBytes bytes.
//
// Threads: send runs on every thread that logs, possibly at once; one mutex
// guards the cache and is held only for the cut and the append (formatting
// happens before it is taken). send never logs: the logging library holds
// its own lock while it calls a sink.

#include <cstddef>
#include <ctime>
#include <string>

#include <glog/logging.h>

namespace DEVezoROR {

class CustomLogSink : public google::LogSink {
 public:
  static constexpr size_t kMaxLines = 1000;
  static constexpr size_t kKeepLines = 800;
  static constexpr size_t kMaxBytes = 4u * 1024u * 1024u;
  static constexpr size_t kMaxLineBytes = 64u * 1024u;

  CustomLogSink() = default;
  ~CustomLogSink() override = default;

  // Any thread (the logging library's entry): forwards with the record's
  // broken-down local time.
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& logmsgtime, const char* message, size_t message_len) override;

  // Any thread. Formats "<letter><yyyymmdd hh:mm:ss> <file>:<line>] <message>"
  // (message taken as exactly message_len bytes) and adds it to the cache.
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const std::tm* tm_time, const char* message, size_t message_len) override;

  // Any thread. The line send would cache for this record (without the cut
  // to kMaxLineBytes).
  static std::string FormatLine(int severity, const char* base_filename, int line, const std::tm* tm_time,
                                const char* message, size_t message_len);

  // Any thread. The cache's current size, for status and tests.
  static size_t CachedLines();
  static size_t CachedBytes();
};

}  // namespace DEVezoROR
