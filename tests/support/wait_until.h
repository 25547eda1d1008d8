#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `cond` until it holds or `timeout` passes; returns the last result.
// Tests wait on conditions, never on fixed sleeps.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
