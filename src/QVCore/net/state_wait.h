#pragma once

// The bounded wait for a state that the TCP client and the TCP server offer
// their owners (WaitForStates): one rule, written once.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <thread>

namespace net_detail {

// The wait's limit: 1000 x timeout_sec milliseconds, truncated. Negative
// values and NaN give 0; larger values are cut to about 31 years, so that
// neither the conversion nor the comparison with the steady clock (counted in
// nanoseconds) can overflow, and a huge limit means "wait", never "return at
// once".
inline std::chrono::milliseconds WaitLimit(double timeout_sec) {
  constexpr double kMaxMs = 1e12;
  const double ms = timeout_sec * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return std::chrono::milliseconds(0);
  if (ms >= kMaxMs) return std::chrono::milliseconds(static_cast<int64_t>(kMaxMs));
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Polls `current()` every 10 ms until it gives one of `states` or the limit
// is reached. The limit is tested before the state, so a zero limit returns
// the current state at once; at the limit the current state is returned,
// whatever it is. Blocks the calling thread for at most the limit (plus one
// poll step).
template <typename State, typename Current>
State WaitForStates(const std::set<State>& states, double timeout_sec, Current current) {
  const auto limit = WaitLimit(timeout_sec);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const bool atLimit = std::chrono::steady_clock::now() - start >= limit;
    const State now = current();
    if (atLimit || states.count(now) != 0) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace net_detail
