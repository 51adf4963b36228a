// An event source that can wait for its own readiness: when it is the only
// source a pump watches, the pump lets it block in its receive call instead
// of polling first, saving a system call per wait.
#ifndef RAVODUR_HOST_BLOCKING_SOURCE_H_
#define RAVODUR_HOST_BLOCKING_SOURCE_H_

#include <chrono>

namespace ravodur {

class BlockingSource {
 public:
  virtual ~BlockingSource() = default;
  // As EventSource::HandleReady, but waits up to max_wait for the first
  // event. Returning early is allowed.
  virtual void HandleReadyWithin(std::chrono::milliseconds max_wait) = 0;
};

}  // namespace ravodur

#endif  // RAVODUR_HOST_BLOCKING_SOURCE_H_
