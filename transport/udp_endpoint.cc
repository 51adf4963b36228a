// UDP1: the control's datagram endpoint over POSIX sockets.
//
// The socket opens and binds on the first send after the endpoint is aimed,
// and registers with the event pump; readiness is handled only when the pump
// says so. Only datagrams from the address and port the requests go to are
// passed on: anyone on the network can send to our port, and a stray
// datagram must never complete a command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ravodur/endpoint.h"
#include "ravodur/error.h"

namespace ravodur {

namespace {

// Larger than any IPv4 or IPv6 UDP payload, so a datagram is never cut.
constexpr size_t kReceiveBufferSize = 65536;

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw Error(err, what + ": " + std::strerror(err));
}

bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

class UdpEndpoint final : public Endpoint, public EventSource {
 public:
  explicit UdpEndpoint(EventPump& pump) : pump_(pump) {
    for (auto& b : buffers_) b.resize(kReceiveBufferSize);
  }
  ~UdpEndpoint() override { Close(); }

  void SetListener(EndpointListener* listener) override { listener_ = listener; }

  void Close() override {
    if (fd_ < 0) return;
    pump_.Unwatch(this);
    ::close(fd_);
    fd_ = -1;
    pending_ = 0;
  }

  void Protocol(int protocol) override { protocol_ = protocol; }
  void RemoteHost(const std::string& host) override {
    remote_host_ = host;
    resolved_ = false;
  }
  void RemotePort(int32_t port) override {
    remote_port_ = port;
    resolved_ = false;
  }
  void LocalPort(int32_t port) override { local_port_ = port; }

  void SendData(const std::vector<uint8_t>& data) override {
    if (protocol_ != kUdp || remote_host_.empty()) {
      throw Error(errc::kEndpointClosed, "the UDP endpoint is not open: call InitUDP first");
    }
    if (!resolved_) Resolve();
    if (fd_ < 0) Open();
    const ssize_t sent = ::sendto(fd_, data.data(), data.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
    if (sent < 0) ThrowErrno(errno, "send to " + remote_host_);
  }

  int32_t BytesReceived() const override { return static_cast<int32_t>(pending_); }

  void GetData(std::vector<uint8_t>& out) override {
    out.assign(current_->begin(), current_->begin() + static_cast<ptrdiff_t>(pending_));
    pending_ = 0;
  }

  uint64_t StrangersDropped() const override { return strangers_dropped_; }

  int Descriptor() const override { return fd_; }

  void HandleReady() override {
    // Every datagram waiting is delivered in this one pass, in order, so the
    // last of them is what the control judges. One call takes a batch; a
    // short batch means the queue is empty, which saves asking again.
    while (fd_ >= 0) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov_[i] = {buffers_[i].data(), buffers_[i].size()};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_name = &from_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
        messages_[i].msg_hdr.msg_iov = &iov_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, messages_.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ReportSocketError(errno);
        continue;
      }
      for (int i = 0; i < n && fd_ >= 0; ++i) Deliver(static_cast<size_t>(i));
      if (n < static_cast<int>(kBatch)) break;
    }
  }

 private:
  // Datagrams taken off the socket in one call.
  static constexpr size_t kBatch = 2;

  void Deliver(size_t i) {
    if (!SameEndpoint(from_[i], peer_)) {
      ++strangers_dropped_;
      return;
    }
    // With MSG_TRUNC the length is the datagram's own, even past the buffer.
    const size_t length = messages_[i].msg_len;
    current_ = &buffers_[i];
    pending_ = std::min(length, buffers_[i].size());
    if (listener_ != nullptr) listener_->UDP1_DataArrival(static_cast<int32_t>(length));
    pending_ = 0;
  }

  void Resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    const std::string port = std::to_string(remote_port_);
    const int rc = ::getaddrinfo(remote_host_.c_str(), port.c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
      throw Error(errc::kHostNotFound,
                  "cannot resolve host '" + remote_host_ + "': " + ::gai_strerror(rc));
    }
    std::memset(&peer_, 0, sizeof(peer_));
    std::memcpy(&peer_, result->ai_addr, result->ai_addrlen);
    peer_len_ = result->ai_addrlen;
    ::freeaddrinfo(result);
    // A socket of another family cannot reach the new peer.
    if (fd_ >= 0 && family_ != peer_.ss_family) Close();
    resolved_ = true;
  }

  void Open() {
    family_ = peer_.ss_family;
    const int fd = ::socket(family_, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) ThrowErrno(errno, "socket");
    // Ask for ICMP errors (port unreachable) on this unconnected socket.
    const int on = 1;
    if (family_ == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on));
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    }
    sockaddr_storage local{};
    socklen_t local_len = 0;
    if (family_ == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(local);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(local_port_));
      local_len = sizeof(a);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(local);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(local_port_));
      local_len = sizeof(a);
    }
    if (local_port_ < 0 || local_port_ > 65535) {
      ::close(fd);
      throw Error(EINVAL, "local port " + std::to_string(local_port_) + " is out of range");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) < 0) {
      const int err = errno;
      ::close(fd);
      ThrowErrno(err, "bind local port " + std::to_string(local_port_));
    }
    fd_ = fd;
    pump_.Watch(this);
  }

  // Drains the socket's error queue and reports errors about datagrams we
  // sent to the peer (the ICMP answer of a closed port, an unreachable net).
  void ReportSocketError(int fallback) {
    int reported = 0;
    for (;;) {
      sockaddr_storage target{};
      std::array<char, 512> control{};
      std::array<char, 64> payload{};
      iovec iov{payload.data(), payload.size()};
      msghdr msg{};
      msg.msg_name = &target;
      msg.msg_namelen = sizeof(target);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool is_error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                              (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
        if (!is_error) continue;
        sock_extended_err err{};
        std::memcpy(&err, CMSG_DATA(c), sizeof(err));
        if (SameEndpoint(target, peer_)) reported = static_cast<int>(err.ee_errno);
      }
    }
    // Clear the pending error the kernel also keeps for the socket.
    int pending = 0;
    socklen_t len = sizeof(pending);
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &len);
    if (reported == 0 && fallback != ECONNREFUSED && fallback != EHOSTUNREACH &&
        fallback != ENETUNREACH) {
      reported = fallback;
    }
    if (reported != 0 && listener_ != nullptr) {
      listener_->UDP1_Error(static_cast<int16_t>(reported), std::strerror(reported));
    }
  }

  EventPump& pump_;
  EndpointListener* listener_ = nullptr;
  int protocol_ = kTcp;
  std::string remote_host_;
  int32_t remote_port_ = 0;
  int32_t local_port_ = 0;

  bool resolved_ = false;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  int family_ = AF_UNSPEC;
  int fd_ = -1;

  std::array<std::vector<uint8_t>, kBatch> buffers_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
  std::array<sockaddr_storage, kBatch> from_{};
  const std::vector<uint8_t>* current_ = &buffers_[0];
  size_t pending_ = 0;
  uint64_t strangers_dropped_ = 0;
};

}  // namespace

std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump) {
  return std::make_unique<UdpEndpoint>(pump);
}

}  // namespace ravodur
