// The log cache of graphical hosts: the line format, the bounds (newest lines
// kept, in lines and in bytes), the exact copy of a record's bytes, and
// core_get_logcache handing out and emptying the cache.

#include "CustomLogSink.h"

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "QVCore.h"

namespace {

using DEVezoROR::CustomLogSink;

// Fixed time given to every record, so each expected line carries a known stamp; unset fields stay
// zero.
std::tm SampleTime() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 13;
  t.tm_min = 4;
  t.tm_sec = 5;
  return t;
}

// Severity 1 prints as W; the full-path argument never appears in any expected line, only the
// short file name.
void Send(CustomLogSink& sink, const std::string& message, int severity = 1, const char* file = "file.cpp",
          int line = 120) {
  const std::tm t = SampleTime();
  sink.send(severity, "/src/full/file.cpp", file, line, &t, message.data(), message.size());
}

// Drops each feed, so a record holding its own feed would split into several entries here.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // Fails when text trails the last feed; empty text gives no lines and passes.
  EXPECT_EQ(start, text.size()) << "every cached line ends with a line feed";
  return lines;
}

class LogSink : public ::testing::Test {
 protected:
  // The cache is process-wide: each test starts from an empty one.
  void SetUp() override { core_get_logcache(); }
  void TearDown() override { core_get_logcache(); }

  // A fresh sink per test, while the cache lives on in static state read through CachedLines,
  // CachedBytes and core_get_logcache.
  CustomLogSink sink;
};

// Each case is read, and so emptied, before the next send, leaving one line per check; severities
// 0 to 3 give I, W, E, F, and 4 or -1 give a question mark.
TEST_F(LogSink, FormatsSeverityTimeFileAndLine) {
  struct Case {
    int severity;
    const char* expected;
  };
  const Case cases[] = {
      {0, "I20240102 13:04:05 file.cpp:120] hello"}, {1, "W20240102 13:04:05 file.cpp:120] hello"},
      {2, "E20240102 13:04:05 file.cpp:120] hello"}, {3, "F20240102 13:04:05 file.cpp:120] hello"},
      {4, "?20240102 13:04:05 file.cpp:120] hello"}, {-1, "?20240102 13:04:05 file.cpp:120] hello"},
  };
  for (const Case& c : cases) {
    Send(sink, "hello", c.severity);
    EXPECT_EQ(std::string(core_get_logcache()), std::string(c.expected) + "\n") << "severity " << c.severity;
  }
}

// Length 0 still yields prefix, space and feed; length 6 takes the whole unterminated buffer.
TEST_F(LogSink, CopiesExactlyMessageLenBytes) {
  // Not terminated after the length: the bytes behind it stay out.
  const char buffer[] = {'a', 'b', 'c', 'X', 'Y', 'Z'};
  const std::tm t = SampleTime();
  struct Case {
    size_t len;
    const char* expected;
  };
  const Case cases[] = {
      {3, "E20240102 13:04:05 x.cc:7] abc\n"},
      {0, "E20240102 13:04:05 x.cc:7] \n"},
      {6, "E20240102 13:04:05 x.cc:7] abcXYZ\n"},
  };
  for (const Case& c : cases) {
    sink.send(2, "full", "x.cc", 7, &t, buffer, c.len);
    EXPECT_STREQ(core_get_logcache(), c.expected) << "len " << c.len;
  }
}

// The embedded feed is kept as is and the record counts as one cached line.
TEST_F(LogSink, KeepsAMultiLineRecordAsOneEntry) {
  Send(sink, "first\nsecond");
  EXPECT_EQ(CustomLogSink::CachedLines(), 1u);
  EXPECT_EQ(std::string(core_get_logcache()), "W20240102 13:04:05 file.cpp:120] first\nsecond\n");
}

TEST_F(LogSink, ReadingEmptiesTheCache) {
  Send(sink, "one");
  Send(sink, "two");
  EXPECT_EQ(SplitLines(core_get_logcache()).size(), 2u);
  EXPECT_EQ(CustomLogSink::CachedLines(), 0u);
  EXPECT_EQ(CustomLogSink::CachedBytes(), 0u);
  EXPECT_STREQ(core_get_logcache(), "");
}

// Each case starts empty since the previous read cleared the cache. With before set to kMaxLines
// the cache reaches kMaxLines + 1 lines untouched; one record more leaves the newest kKeepLines
// numbered lines plus the new one, the oldest being kMaxLines + 1 - kKeepLines.
TEST_F(LogSink, KeepsTheNewestLinesAtTheLineBound) {
  struct Case {
    size_t before;       // lines cached before the one more record
    size_t after;        // lines cached after it
    size_t firstNumber;  // number of the oldest line still cached
  };
  const Case cases[] = {
      {CustomLogSink::kMaxLines - 1, CustomLogSink::kMaxLines, 0},
      {CustomLogSink::kMaxLines, CustomLogSink::kMaxLines + 1, 0},
      // Past the bound the oldest lines go: the newest kKeepLines stay.
      {CustomLogSink::kMaxLines + 1, CustomLogSink::kKeepLines + 1,
       CustomLogSink::kMaxLines + 1 - CustomLogSink::kKeepLines},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.before; ++i) Send(sink, "line " + std::to_string(i));
    Send(sink, "newest");
    const std::vector<std::string> lines = SplitLines(core_get_logcache());
    ASSERT_EQ(lines.size(), c.after) << "before " << c.before;
    EXPECT_EQ(lines.front(), "W20240102 13:04:05 file.cpp:120] line " + std::to_string(c.firstNumber));
    EXPECT_EQ(lines[lines.size() - 2], "W20240102 13:04:05 file.cpp:120] line " + std::to_string(c.before - 1));
    EXPECT_EQ(lines.back(), "W20240102 13:04:05 file.cpp:120] newest");
  }
}

TEST_F(LogSink, NeverHoldsMoreThanTheByteBound) {
  const std::string big(60000, 'x');
  // Numbered records of one length, so that the bound holds a whole number
  // of them.
  auto message = [&big](size_t n) {
    std::string number = std::to_string(n);
    // Padded to five digits, so every formatted line has one length.
    return std::string(5 - number.size(), '0') + number + ":" + big;
  };
  const std::tm t = SampleTime();
  const std::string sample = message(0);
  // If one line took 60040 bytes and kMaxBytes were 250000, fit would be 4, the whole lines the
  // bound holds.
  const size_t lineBytes = CustomLogSink::FormatLine(1, "file.cpp", 120, &t, sample.data(), sample.size()).size();
  const size_t fit = CustomLogSink::kMaxBytes / lineBytes;
  ASSERT_LT(fit + 10, CustomLogSink::kMaxLines) << "the byte bound must be the one that bites here";
  for (size_t i = 0; i < fit + 10; ++i) {
    Send(sink, message(i));
    ASSERT_LE(CustomLogSink::CachedBytes(), CustomLogSink::kMaxBytes);
  }
  const std::vector<std::string> lines = SplitLines(core_get_logcache());
  // Ten records past fit were sent, so numbers 0 to 9 were dropped whole; the exact match also
  // needs these lines to stay below kMaxLineBytes, uncut.
  ASSERT_EQ(lines.size(), fit);
  // The newest survive.
  const std::string prefix = "W20240102 13:04:05 file.cpp:120] ";
  const std::string newest = prefix + message(fit + 9);
  const std::string oldest = prefix + message(10);
  EXPECT_EQ(lines.back(), newest);
  EXPECT_EQ(lines.front(), oldest);
}

TEST_F(LogSink, CutsAnOverlongLineAtACharacterBoundary) {
  // Three-byte characters: a cut at a byte count must step back to a whole
  // character.
  std::string message;
  while (message.size() < CustomLogSink::kMaxLineBytes * 2) message += "行";
  Send(sink, message);
  const std::vector<std::string> lines = SplitLines(core_get_logcache());
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines.front();
  // Measured without its feed; the lower bound leaves room for the three dots and a partly dropped
  // character.
  EXPECT_LE(line.size(), CustomLogSink::kMaxLineBytes);
  EXPECT_GT(line.size(), CustomLogSink::kMaxLineBytes - 8);
  ASSERT_GE(line.size(), 6u);
  EXPECT_EQ(line.substr(line.size() - 3), "...");
  // The three bytes before the dots form one whole character, so the cut split none.
  EXPECT_EQ(line.substr(line.size() - 6, 3), "行");
}

TEST_F(LogSink, TakesRecordsFromManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 700;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) Send(sink, "t" + std::to_string(t) + " n" + std::to_string(i));
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = SplitLines(core_get_logcache());
  // Whatever the interleaving, the 2800 records must leave between kKeepLines + 1 and kMaxLines +
  // 1 lines, as trimming allows.
  EXPECT_LE(lines.size(), CustomLogSink::kMaxLines + 1);
  EXPECT_GE(lines.size(), CustomLogSink::kKeepLines + 1);
  for (const std::string& line : lines) {
    // A prefix check: no line may be torn or run into another record.
    ASSERT_EQ(line.rfind("W20240102 13:04:05 file.cpp:120] t", 0), 0u) << line;
  }
}

TEST_F(LogSink, ReceivesRecordsThroughTheLoggingLibrary) {
  google::AddLogSink(&sink);
  // The line number of the LOG statement below, which the record must carry.
  const int line = __LINE__ + 1;
  LOG(ERROR) << "through glog " << 42;
  google::RemoveLogSink(&sink);
  const std::vector<std::string> lines = SplitLines(core_get_logcache());
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines.front();
  EXPECT_EQ(text[0], 'E');
  EXPECT_NE(text.find(" log_sink_test.cpp:" + std::to_string(line) + "] through glog 42"), std::string::npos)
      << text;
  // "E" then yyyymmdd hh:mm:ss: 17 characters of time.
  ASSERT_GT(text.size(), 18u);
  // The time comes from glog, so only its shape is checked: a space at 9 after the eight digits at
  // 1 to 8, colons at 12 and 15.
  EXPECT_EQ(text[9], ' ');
  EXPECT_EQ(text[12], ':');
  EXPECT_EQ(text[15], ':');
}

}  // namespace
