// How long a source that waits alone (EventSource::kWaitsAlone) blocks in
// one receive call.
#ifndef RAVODUR_HOST_BLOCKING_SOURCE_H_
#define RAVODUR_HOST_BLOCKING_SOURCE_H_

#include <chrono>

namespace ravodur {

// The longest a source blocks in one receive call. The kernel times a
// socket's receive time-out on its coarse timer wheel, whose granularity
// grows with the time-out: a 17 s wait may end two seconds late. Up to 63
// ticks (63 ms at 1000 Hz, more at lower rates) it is timed to the tick, so
// a longer wait blocks in slices of this length and the waiter, which
// checks its own clock between them, ends within a tick of its deadline.
inline constexpr std::chrono::milliseconds kBlockingSliceLimit{50};

inline std::chrono::milliseconds BlockingSlice(std::chrono::milliseconds max_wait) {
  return max_wait < kBlockingSliceLimit ? max_wait : kBlockingSliceLimit;
}

}  // namespace ravodur

#endif  // RAVODUR_HOST_BLOCKING_SOURCE_H_
