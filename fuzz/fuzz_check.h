#pragma once

// What the fuzz targets share: a check that stops the run with a readable
// line (libFuzzer then saves the input that broke it), and quieting of the
// library's own diagnostics so that a long run is not spent printing them.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <glog/logging.h>

// Aborts with the failed condition and its meaning. Used for properties the
// code must keep for every input; a sanitizer report covers memory and UB.
#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s (%s)\n", __FILE__,    \
                   __LINE__, what, #cond);                                       \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace fuzzsupport {

// The parsers write one line per refused input to std::cerr, and the tools
// log refused keys through glog; a fuzz run refuses millions. Check failures and sanitizer reports use stdio and are
// not affected.
inline void QuietStdStreams() {
  std::cerr.rdbuf(nullptr);
  std::clog.rdbuf(nullptr);
  // Refused keys and the like are logged as errors; only a fatal line
  // (which ends the process) is worth showing.
  FLAGS_minloglevel = google::GLOG_FATAL;
}

}  // namespace fuzzsupport
