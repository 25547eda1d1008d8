#pragma once

// What the benchmark drivers share: "--name=value" arguments, numbers read
// whole or refused, one way to give up and room for many sockets. The
// loopback sockets are the tests' own helpers (support/loopback.h).

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchcommon {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

// True when `arg` is "<name>=<value>"; the value goes to `out`.
inline bool ArgValue(const char* arg, const char* name, std::string* out) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *out = arg + n + 1;
  return true;
}

// The whole text as a number, or Fail naming the argument.
inline double ToNumber(const std::string& text, const char* name) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0') Fail(std::string("not a number: ") + name + "=" + text);
  return v;
}

inline long long ToInteger(const std::string& text, const char* name) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0') Fail(std::string("not a number: ") + name + "=" + text);
  return v;
}

// Raises the soft limit of open descriptors to `need` (at most the hard
// limit): many sockets do not fit under the usual 1024.
inline void RaiseFileLimit(size_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= need) return;
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, need);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace benchcommon
