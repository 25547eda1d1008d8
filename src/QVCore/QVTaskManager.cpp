/*
 * Builds the time-out and clean-up errors that the pending-request table hands to callbacks, and
 * runs callbacks so that an escaping exception is logged, not propagated.
 */
#include "QVTaskManager.h"

#include <exception>

namespace DEVezoROR {
namespace taskdetail {

Error MakeTimeoutError(double elapsed_sec) {
  return MakeError(false, fmt::format("timeout超时{:.2f}sec", elapsed_sec));
}

Error MakeCleanupError() { return MakeError(false, "Closed"); }

void RunGuarded(const std::string& what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG(ERROR) << what << " callback threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << what << " callback threw";
  }
}

}  // namespace taskdetail
}  // namespace DEVezoROR
