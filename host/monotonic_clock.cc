#include <chrono>
#include <memory>

#include "ravodur/host.h"

namespace ravodur {

namespace {

// A wall clock can jump (an NTP step, a manual change); the wait's deadline
// must not, so the default clock is the monotonic one.
class MonotonicClock final : public Clock {
 public:
  double Now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::unique_ptr<Clock> MakeMonotonicClock() {
  return std::make_unique<MonotonicClock>();
}

}  // namespace ravodur
