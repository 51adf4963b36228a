// A scripted UDP peer on loopback for tests: it answers each request with
// whatever the test's handler returns, from its own kernel-chosen port.
#ifndef RAVODUR_TESTS_UDP_PEER_H_
#define RAVODUR_TESTS_UDP_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ravodur::testing {

// Opens a datagram socket, binds it to the given address and port, and records the bound port.
// With port 0 the kernel picks the port. A failed socket or bind throws runtime_error.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    family_ = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family_ == AF_INET6) {
      auto& s = reinterpret_cast<sockaddr_in6&>(a);
      s.sin6_family = AF_INET6;
      s.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &s.sin6_addr);
      len = sizeof(s);
    } else {
      auto& s = reinterpret_cast<sockaddr_in&>(a);
      s.sin_family = AF_INET;
      s.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &s.sin_addr);
      len = sizeof(s);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

  void SendTo(const std::vector<uint8_t>& data, const sockaddr_storage& to, socklen_t len) const {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }

 private:
  int fd_ = -1;
  int family_ = AF_INET;
  uint16_t port_ = 0;
};

// A port with nothing bound to it (a closed PLC port).
inline uint16_t ClosedPort(const std::string& address = "127.0.0.1") {
  // Binds a kernel-chosen port and returns it once the probe socket closes, so nothing is bound
  // there when the caller gets it.
  UdpSocket probe(address);
  return probe.port();
}

// Picks the port field by ss_family, so the same call serves IPv4 and IPv6 senders, and returns it
// in host byte order.
inline uint16_t PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Owns one bound socket and a thread that runs Serve from construction to destruction. Each
// received datagram is recorded and passed to the handler on that thread.
class UdpPeer {
 public:
  struct Request {
    std::vector<uint8_t> data;
    sockaddr_storage from{};
    socklen_t from_len = 0;
  };
  // Called on the peer's thread for each request; sends what it likes.
  using Handler = std::function<void(const Request&, const UdpSocket&)>;

  explicit UdpPeer(Handler handler, const std::string& address = "127.0.0.1")
      : socket_(address), handler_(std::move(handler)) {
    // Members are initialised before the body runs, so socket_ and handler_ exist before Serve
    // starts using them.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve sees stop_ within one 20 ms poll period, and join then waits for it. A handler that
  // blocks delays destruction.
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return socket_.port(); }
  // Sends data to whoever sent the last request, from the peer's port.
  void SendToLastClient(const std::vector<uint8_t>& data) {
    // Meant for use once requests() shows a request. last_from_ is filled before the count rises.
    socket_.SendTo(data, last_from_, last_from_len_);
  }
  int requests() const { return requests_; }
  uint16_t last_sender_port() const { return last_sender_port_; }

  // A handler that answers every request with reply.
  static Handler Answer(std::vector<uint8_t> reply) {
    // Captures reply by value, and sends a copy of it back to each request's own sender address.
    return [reply](const Request& r, const UdpSocket& s) { s.SendTo(reply, r.from, r.from_len); };
  }

 private:
  void Serve() {
    // 65536 bytes holds any UDP payload, so recvfrom never cuts a datagram short.
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      // The 20 ms timeout lets the loop recheck stop_. Timeouts and poll errors both just go round
      // again.
      if (::poll(&p, 1, 20) <= 0) continue;
      Request r;
      // recvfrom needs from_len set to the buffer size, and shrinks it to the sender address's
      // real length.
      r.from_len = sizeof(r.from);
      const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&r.from), &r.from_len);
      if (n < 0) continue;
      r.data.assign(buffer.begin(), buffer.begin() + n);
      // These are set before ++requests_, so a test that sees the count rise also sees this
      // sender.
      last_sender_port_ = PortOf(r.from);
      last_from_ = r.from;
      last_from_len_ = r.from_len;
      ++requests_;
      // The handler runs on the serving thread, so a slow handler delays the next receive.
      handler_(r, socket_);
    }
  }

  UdpSocket socket_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<uint16_t> last_sender_port_{0};
  sockaddr_storage last_from_{};  // written before requests_ counts the request
  socklen_t last_from_len_ = 0;
  std::thread thread_;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_UDP_PEER_H_
