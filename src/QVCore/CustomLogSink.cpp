#include "CustomLogSink.h"

#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "QVCore.h"

namespace DEVezoROR {

namespace {

// The process-wide cache, oldest line first. Lives until the process ends:
// core threads may still log after core_cleanup has shut logging down.
struct LogCache {
  std::mutex mutex;
  std::deque<std::string> lines;
  size_t bytes = 0;
};

LogCache& Cache() {
  // Never destroyed, so a thread logging during process exit finds it alive.
  static LogCache* cache = new LogCache();
  return *cache;
}

char SeverityLetter(int severity) {
  switch (severity) {
    case 0: return 'I';
    case 1: return 'W';
    case 2: return 'E';
    case 3: return 'F';
    default: return '?';
  }
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 character,
// marking the cut with "...".
void CutToBytes(std::string& text, size_t max) {
  if (text.size() <= max) return;
  static constexpr const char kMark[] = "...";
  size_t end = max - (sizeof(kMark) - 1);
  // Step back over continuation bytes (10xxxxxx) to a character's start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.append(kMark);
}

}  // namespace

void CustomLogSink::send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
                         int line, const google::LogMessageTime& logmsgtime, const char* message,
                         size_t message_len) {
  const std::tm tm_time = logmsgtime.tm();
  send(severity, full_filename, base_filename, line, &tm_time, message, message_len);
}

std::string CustomLogSink::FormatLine(int severity, const char* base_filename, int line, const std::tm* tm_time,
                                      const char* message, size_t message_len) {
  char timeText[32] = {0};
  if (tm_time != nullptr) std::strftime(timeText, sizeof(timeText), "%Y%m%d %H:%M:%S", tm_time);
  return fmt::format("{}{} {}:{}] {}", SeverityLetter(severity), timeText,
                     base_filename != nullptr ? base_filename : "", line,
                     fmt::string_view(message != nullptr ? message : "", message != nullptr ? message_len : 0));
}

void CustomLogSink::send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
                         int line, const std::tm* tm_time, const char* message, size_t message_len) {
  std::string text = FormatLine(severity, base_filename, line, tm_time, message, message_len);
  CutToBytes(text, kMaxLineBytes);

  LogCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.lines.size() > kMaxLines) {
    while (cache.lines.size() > kKeepLines) {
      cache.bytes -= cache.lines.front().size();
      cache.lines.pop_front();
    }
  }
  while (!cache.lines.empty() && cache.bytes + text.size() > kMaxBytes) {
    cache.bytes -= cache.lines.front().size();
    cache.lines.pop_front();
  }
  cache.bytes += text.size();
  cache.lines.push_back(std::move(text));
}

size_t CustomLogSink::CachedLines() {
  LogCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.lines.size();
}

size_t CustomLogSink::CachedBytes() {
  LogCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.bytes;
}

}  // namespace DEVezoROR

extern "C" const char* core_get_logcache(void) {
  // One caller at a time (the host's facade thread); the text stays valid
  // until the next call.
  static std::string result;
  std::deque<std::string> taken;
  {
    DEVezoROR::LogCache& cache = DEVezoROR::Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    taken.swap(cache.lines);
    cache.bytes = 0;
  }
  result.clear();
  size_t total = 0;
  for (const std::string& line : taken) total += line.size() + 1;
  result.reserve(total);
  for (const std::string& line : taken) {
    result.append(line);
    result.push_back('\n');
  }
  return result.c_str();
}
