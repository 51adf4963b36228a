/*
 * Splits the milliseconds into a timeval, 1500 ms giving 1 s and 500000 µs, and sets it as
 * SO_RCVTIMEO.
 */
#include "transport/receive_timeout.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace ravodur {

bool SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

}  // namespace ravodur
