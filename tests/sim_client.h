// A bare client of the simulator for tests: requests written out by hand go
// over UDP or TCP on loopback, and what comes back is shown as the tables
// write it (binary code as hex, ASCII code as text).
#ifndef RAVODUR_TESTS_SIM_CLIENT_H_
#define RAVODUR_TESTS_SIM_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/wire.h"
#include "tests/fakes.h"
#include "tests/udp_peer.h"

namespace ravodur::testing {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// "50 00 ..." in binary code, the text itself in ASCII code.
inline std::vector<uint8_t> Wire(sim::Code code, const std::string& text) {
  if (code == sim::Code::kBinary) return Bytes(text);
  return {text.begin(), text.end()};
}

inline std::string Show(sim::Code code, const std::vector<uint8_t>& bytes) {
  if (code == sim::Code::kBinary) return Hex(bytes);
  return {bytes.begin(), bytes.end()};
}

struct UdpAnswer {
  std::vector<uint8_t> reply;  // the first datagram; empty when none came
  uint16_t from_port = 0;
  int datagrams = 0;
};

// Sends request to 127.0.0.1:port and collects what comes back: the first
// reply within wait_ms, then whatever follows within 50 ms of it.
inline UdpAnswer UdpAsk(uint16_t port, const std::vector<uint8_t>& request, int wait_ms = 2000) {
  UdpSocket client;
  sockaddr_storage to{};
  const sockaddr_in a = Loopback(port);
  std::memcpy(&to, &a, sizeof(a));
  client.SendTo(request, to, sizeof(a));
  UdpAnswer answer;
  for (int timeout = wait_ms;; timeout = 50) {
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) break;
    std::vector<uint8_t> buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(client.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    buf.resize(static_cast<size_t>(n));
    if (answer.datagrams++ == 0) {
      answer.reply = buf;
      answer.from_port = PortOf(from);
    }
  }
  return answer;
}

class TcpClient {
 public:
  explicit TcpClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~TcpClient() { close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  void Send(const std::vector<uint8_t>& bytes) const {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }
  // Each byte in a segment of its own.
  void SendByteByByte(const std::vector<uint8_t>& bytes) const {
    for (uint8_t b : bytes) {
      Send({b});
      usleep(200);
    }
  }
  // Reads until n bytes came, the peer closed, or 2 s passed.
  std::vector<uint8_t> Read(size_t n) const {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the peer closes the connection within 2 s (pending bytes are
  // read and dropped).
  bool ClosedByPeer() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      if (recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
    return false;
  }
  // Whether anything arrives within wait_ms.
  bool Quiet(int wait_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_SIM_CLIENT_H_
