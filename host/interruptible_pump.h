// An event pump that lets a waiting call be abandoned: it waits through
// another pump in short slices and, after each slice's worth of waiting,
// runs a check that may throw to end the wait (a Ctrl-C, a cancel button).
//
// The check runs inside the waiter's loop, between passes of the other
// pump, never inside an event handler. What it throws leaves the waiter
// mid-wait: the check closes the link first, so that nothing of the
// abandoned request can still arrive.
#ifndef RAVODUR_HOST_INTERRUPTIBLE_PUMP_H_
#define RAVODUR_HOST_INTERRUPTIBLE_PUMP_H_

#include <chrono>
#include <functional>

#include "ravodur/host.h"

namespace ravodur {

class InterruptiblePump final : public EventPump {
 public:
  // The longest a pass blocks, and so about the longest a check waits
  // after the event it looks for.
  static constexpr std::chrono::milliseconds kSlice{50};

  // inner outlives this pump.
  InterruptiblePump(EventPump& inner, std::function<void()> check)
      : inner_(inner), check_(std::move(check)) {}

  void Watch(EventSource* source) override { inner_.Watch(source); }
  void Unwatch(EventSource* source) override { inner_.Unwatch(source); }
  void RunOnce(std::chrono::milliseconds max_wait) override;

 private:
  EventPump& inner_;
  std::function<void()> check_;
  // Waited since the last check: a reply that comes at once costs no check.
  std::chrono::steady_clock::duration waited_{};
};

}  // namespace ravodur

#endif  // RAVODUR_HOST_INTERRUPTIBLE_PUMP_H_
