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

namespace {

// Length of the character that starts at text[i] when it is well-formed
// UTF-8 and no control character; 0 when its first byte must be escaped.
// The ranges are those of well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
size_t PlainCharLen(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return c < 0x20 || c == 0x7F ? 0 : 1;
  const size_t left = text.size() - i;
  const auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    // U+0080..U+009F are the C1 controls.
    if (c == 0xC2 && cont(1, 0x80, 0x9F)) return 0;
    return cont(1, 0x80, 0xBF) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view Common::EscapeForLog(std::string_view text, std::string& storage) {
  // Most texts need nothing: find the first byte that does before copying.
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = PlainCharLen(text, i);
    if (len == 0) break;
    i += len;
  }
  if (i == text.size()) return text;

  static const char kHex[] = "0123456789ABCDEF";
  storage.clear();
  storage.reserve(text.size() + 16);
  storage.append(text.data(), i);
  while (i < text.size()) {
    const size_t len = PlainCharLen(text, i);
    if (len > 0) {
      storage.append(text.data() + i, len);
      i += len;
      continue;
    }
    // One byte at a time: the next byte may start a good character again.
    const auto c = static_cast<unsigned char>(text[i]);
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
    storage.append(escaped, sizeof(escaped));
    ++i;
  }
  return storage;
}

void Common::EscapeForLogInPlace(std::string& text) {
  std::string storage;
  if (EscapeForLog(text, storage).data() != text.data()) text.swap(storage);
}
