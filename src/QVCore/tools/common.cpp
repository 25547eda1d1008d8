#include "tools/common.h"

#include <glog/logging.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace {

// Fills `buf` from the kernel's random source. False only when neither
// getrandom(2) nor /dev/urandom can be used.
bool ReadOsRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == len) return true;

  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == len;
}

// Last resort when the kernel gives no random bytes at all: request ids must
// still differ, so draw from a per-thread generator seeded with everything
// that tells this call apart.
void FillFallback(unsigned char* buf, size_t len) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 gen([] {
    std::seed_seq seq{
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())),
        static_cast<uint64_t>(getpid()),
        counter.fetch_add(1, std::memory_order_relaxed)};
    return std::mt19937_64(seq);
  }());
  for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(gen());
}

}  // namespace

int64_t Common::NowSinceEpoch_MS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t Common::SteadyNow_MS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Common::GenUuid() {
  unsigned char b[16];
  if (!ReadOsRandom(b, sizeof(b))) FillFallback(b, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string Common::TimeFormat(int64_t time_ms) {
  // Floor division: the milliseconds part is always 0..999, also before 1970.
  int64_t secs = time_ms / 1000;
  int64_t ms = time_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm_local {};
  char text[96];
  if (localtime_r(&t, &tm_local) == nullptr) return std::to_string(time_ms);
  size_t len = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm_local);
  if (len == 0) return std::to_string(time_ms);
  std::snprintf(text + len, sizeof(text) - len, ".%03d", static_cast<int>(ms));
  return text;
}

bool Common::LogOn(int severity) { return severity >= FLAGS_minloglevel; }
