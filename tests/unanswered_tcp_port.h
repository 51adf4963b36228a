// A loopback TCP port whose connects never complete, as a powered-off PLC
// behind a switch, for tests.
#ifndef RAVODUR_TESTS_UNANSWERED_TCP_PORT_H_
#define RAVODUR_TESTS_UNANSWERED_TCP_PORT_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "tests/loopback_port.h"

namespace ravodur::testing {

// The listener's accept queue (room for one) is filled by a connection it
// never accepts, so the kernel drops further SYNs and a connect stays in
// progress.
class UnansweredTcpPort {
 public:
  UnansweredTcpPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = BindLoopback(listener_);
    if (::listen(listener_, 0) != 0)
      throw std::system_error(errno, std::generic_category(), "listener");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // The first fills the queue; the second only makes sure of it.
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    pollfd first{fillers_[0], POLLOUT, 0};
    if (::poll(&first, 1, 10'000) != 1) throw std::runtime_error("the queue did not fill");
  }
  ~UnansweredTcpPort() {
    for (int f : fillers_) ::close(f);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_UNANSWERED_TCP_PORT_H_
