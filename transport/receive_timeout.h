// The receive time-out of a blocking socket, which bounds a wait in recv.
#ifndef RAVODUR_TRANSPORT_RECEIVE_TIMEOUT_H_
#define RAVODUR_TRANSPORT_RECEIVE_TIMEOUT_H_

#include <chrono>

namespace ravodur {

// SO_RCVTIMEO; false when the system refused it.
bool SetReceiveTimeout(int fd, std::chrono::milliseconds timeout);

}  // namespace ravodur

#endif  // RAVODUR_TRANSPORT_RECEIVE_TIMEOUT_H_
