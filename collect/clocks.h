// The clocks the collector's threads measure themselves by.
#ifndef RAVODUR_COLLECT_CLOCKS_H_
#define RAVODUR_COLLECT_CLOCKS_H_

#include <time.h>

#include <chrono>

namespace ravodur::collect {

// CPU time of the calling thread, in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Monotonic time in seconds, from an unspecified start.
inline double Monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_CLOCKS_H_
