#pragma once

// Collects every log line written while it is alive, for tests that check
// what a part logs (and what it must never log).

#include <cstddef>
#include <mutex>
#include <string>

#include <glog/logging.h>

namespace testsupport {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex);
    text.append(google::GetLogSeverityName(severity)).append(" ").append(message, len).append("\n");
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  // Number of lines that contain `needle`.
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  std::mutex mutex;
  std::string text;
};

}  // namespace testsupport
