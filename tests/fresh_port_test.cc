// The client (like the control, on the same UDP endpoint) never sends from
// the socket of a request that timed out: its reply may still come. The
// system may hand out the port of a socket closed a moment ago; this runs in
// a network namespace of its own whose ephemeral range holds two ports, so
// that every new socket must take one a timed-out request left from.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "ravodur/client.h"

namespace ravodur {
namespace {

// In the child: a namespace with loopback up and two ephemeral ports, or
// false when the system does not let us make one.
bool EnterTinyNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return false;
  close(fd);
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001\n";
  return true;
}

// A PLC that never answers, on a port outside the ephemeral range; gives
// the source port of each request it gets.
struct SilentPlc {
  SilentPlc() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval t{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  }
  ~SilentPlc() { close(fd); }
  int SourcePort() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return -1;
    return ntohs(from.sin_port);
  }
  static constexpr uint16_t port = 30000;
  int fd = -1;
};

// In the child. Exit status: 0 every request after a time-out left from
// another port than the one before; 1 one did not; 77 no namespace.
int CheckPortsInNamespace() {
  if (!EnterTinyNamespace()) return 77;
  SilentPlc plc;
  ClientOptions o;
  o.port = plc.port;
  o.timeout = std::chrono::milliseconds(20);
  Client client(o);
  int last = -1;
  for (int i = 0; i < 16; ++i) {
    try {
      client.ReadWords("D0", 1);
    } catch (const ReplyTimeout&) {
    }
    const int port = plc.SourcePort();
    if (port < 0 || port == last) return 1;
    last = port;
  }
  return 0;
}

TEST(FreshPort, TheClientNeverReusesThePortItJustClosed) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(CheckPortsInNamespace());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a request after a time-out left from the port just closed";
}

}  // namespace
}  // namespace ravodur
