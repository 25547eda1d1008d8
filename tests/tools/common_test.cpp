#include "tools/common.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace {

class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeFormatTest, WritesLocalTimeWithThreeDigitMilliseconds) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1704164645000, "2024-01-02 03:04:05.000"},
      {1704164645007, "2024-01-02 03:04:05.007"},
      {1704164645005, "2024-01-02 03:04:05.005"},
      {1704164645999, "2024-01-02 03:04:05.999"},
      {1704164645050, "2024-01-02 03:04:05.050"},
      {1704164645123, "2024-01-02 03:04:05.123"},
      // Before the epoch the milliseconds still count forward from the second.
      {-1, "1969-12-31 23:59:59.999"},
      {-995, "1969-12-31 23:59:59.005"},
      {-1000, "1969-12-31 23:59:59.000"},
      {-1001, "1969-12-31 23:59:58.999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::TimeFormat(c.ms), c.text) << "ms=" << c.ms;
  }
}

TEST_F(TimeFormatTest, FollowsTheLocalTimeZone) {
  setenv("TZ", "UTC-8", 1);  // POSIX sign: eight hours east of UTC
  tzset();
  EXPECT_EQ(Common::TimeFormat(1704164645007), "2024-01-02 11:04:05.007");
}

TEST_F(TimeFormatTest, ExtremeValuesGiveTextInsteadOfFailing) {
  for (int64_t ms : {INT64_MIN, INT64_MAX}) {
    const std::string text = Common::TimeFormat(ms);
    EXPECT_FALSE(text.empty()) << ms;
  }
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the 8-4-4-4-12 layout, version 4 and the RFC 4122 variant.
::testing::AssertionResult IsV4Uuid(const std::string& id) {
  if (id.size() != 36) return ::testing::AssertionFailure() << id << " has length " << id.size();
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_pos ? id[i] != '-' : !IsLowerHex(id[i])) {
      return ::testing::AssertionFailure() << id << " wrong at index " << i;
    }
  }
  if (id[14] != '4') return ::testing::AssertionFailure() << id << " is not version 4";
  if (std::string("89ab").find(id[19]) == std::string::npos) {
    return ::testing::AssertionFailure() << id << " has not the RFC 4122 variant";
  }
  return ::testing::AssertionSuccess();
}

TEST(GenUuidTest, EveryIdIsAFreshLowerCaseV4Uuid) {
  constexpr int kCount = 5000;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = Common::GenUuid();
    ASSERT_TRUE(IsV4Uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

TEST(GenUuidTest, ThreadsDrawingAtOnceGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(Common::GenUuid());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& v : ids) seen.insert(v.begin(), v.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ClockTest, SteadyClockNeverGoesBackAndAdvances) {
  int64_t prev = Common::SteadyNow_MS();
  const int64_t start = prev;
  for (int i = 0; i < 100000; ++i) {
    const int64_t now = Common::SteadyNow_MS();
    ASSERT_GE(now, prev);
    prev = now;
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Common::SteadyNow_MS() > start; },
                                     std::chrono::seconds(2)));
}

TEST(ClockTest, WallClockIsEpochMilliseconds) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const int64_t now = Common::NowSinceEpoch_MS();
  const int64_t after = (static_cast<int64_t>(std::time(nullptr)) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

TEST(LogEscapeTest, EscapesControlBytesAndBrokenUtf8AndKeepsTheRest) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "POST /hq/BasicQot {\"a\":1}", "POST /hq/BasicQot {\"a\":1}"},
      {"Chinese stays", "未知错误（行情）", "未知错误（行情）"},
      {"four-byte character stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"CR LF", "a\r\nINFO forged", "a\\x0D\\x0AINFO forged"},
      {"tab", "a\tb", "a\\x09b"},
      {"ESC sequence", "\x1b[31mred", "\\x1B[31mred"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"C1 control NEL", "a\xC2\x85z", "a\\xC2\\x85z"},
      {"C1 control CSI", "\xC2\x9B" "2J", "\\xC2\\x9B2J"},
      {"first printable two-byte character stays", "\xC2\xA0", "\xC2\xA0"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"invalid lead byte", "\xFF\xFE", "\\xFF\\xFE"},
      {"truncated character at the end", "行\xE6\x83", "行\\xE6\\x83"},
      {"truncated character before ASCII", "\xE6\x83z", "\\xE6\\x83z"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"good character after a broken one", "\xE6\xE6\x83\x85", "\\xE6情"},
      {"backslash stays", "a\\x0Ab", "a\\x0Ab"},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(std::string(Common::EscapeForLog(c.in, storage)), c.out) << c.name;
    std::string inPlace = c.in;
    Common::EscapeForLogInPlace(inPlace);
    EXPECT_EQ(inPlace, c.out) << c.name;
    EXPECT_EQ(fmt::format("[{}]", LogText(c.in)), "[" + c.out + "]") << c.name;
    std::ostringstream stream;
    stream << LogText(c.in);
    EXPECT_EQ(stream.str(), c.out) << c.name;
    // An escaped text needs nothing more.
    std::string again;
    EXPECT_EQ(std::string(Common::EscapeForLog(c.out, again)), c.out) << c.name;
  }
}

TEST(LogEscapeTest, CopiesNothingWhenNothingNeedsEscaping) {
  const std::string clean = "POST /qv/x 未知错误 {\"a\":\"b\"}";
  std::string storage;
  const std::string_view result = Common::EscapeForLog(clean, storage);
  EXPECT_EQ(result.data(), clean.data());
  EXPECT_EQ(result.size(), clean.size());
  EXPECT_TRUE(storage.empty());

  std::string text = clean;
  const char* before = text.data();
  Common::EscapeForLogInPlace(text);
  EXPECT_EQ(text.data(), before);
  EXPECT_EQ(text, clean);
}

}  // namespace
