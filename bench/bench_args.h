#pragma once

// Command-line reading shared by the benchmark drivers: "--name=value"
// arguments, numbers read whole or refused, and one way to give up.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchargs {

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

}  // namespace benchargs
