#include "host/interruptible_pump.h"

#include <algorithm>

namespace ravodur {

void InterruptiblePump::RunOnce(std::chrono::milliseconds max_wait) {
  // A pass that does not block (the drain before a send) is no wait.
  if (max_wait.count() <= 0) return inner_.RunOnce(max_wait);
  const auto start = std::chrono::steady_clock::now();
  // Returning early is allowed: the waiter looks at its clock and comes
  // back for the rest.
  inner_.RunOnce(std::min(max_wait, kSlice));
  waited_ += std::chrono::steady_clock::now() - start;
  if (waited_ < kSlice) return;
  waited_ = {};
  check_();
}

}  // namespace ravodur
