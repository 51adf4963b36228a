// Binds a test's socket to 127.0.0.1 on a port the kernel chooses.
#ifndef RAVODUR_TESTS_LOOPBACK_PORT_H_
#define RAVODUR_TESTS_LOOPBACK_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ravodur::testing {

// The port fd was bound to; raises std::system_error when it cannot bind.
inline uint16_t BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "bind to loopback");
  return ntohs(a.sin_port);
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_LOOPBACK_PORT_H_
