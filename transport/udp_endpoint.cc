// UDP1: the control's datagram endpoint over POSIX sockets.
//
// The socket opens and binds on the first send after the endpoint is aimed,
// and registers with the event pump; readiness is handled only when the pump
// says so. Only datagrams from the address and port the requests go to are
// passed on: anyone on the network can send to our port, and a stray
// datagram must never complete a command.
//
// With the local port the system's choice, the endpoint keeps a pool of
// sockets (QuietPool in ravodur/endpoint.h): Renew picks one that has been
// quiet long enough for any copy of its last reply to have come, drains it
// and sends from it; Retire holds a socket whose request went unanswered
// bound but unread, so that its port is not handed to a new socket while
// the reply may still come.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/blocking_source.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "transport/link_id.h"
#include "transport/receive_timeout.h"

namespace ravodur {

namespace {

// Larger than any IPv4 or IPv6 UDP payload, so a datagram is never cut.
constexpr size_t kReceiveBufferSize = 65536;

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw Error::FromErrno(err, what);
}

// Ports are 16-bit; anything else would be silently cut to another port.
void CheckPort(int32_t port, const char* which) {
  if (port < 0 || port > 65535) {
    throw Error(EINVAL, std::system_category(),
                std::string(which) + " port " + std::to_string(port) + " is out of range 0..65535");
  }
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

double MonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sockets whose request went unanswered stay bound (never read) this long,
// at most this many per endpoint, before they are closed: a reply later
// than that to a timed-out request is past any PLC's or network's delay.
constexpr double kRetiredHoldSeconds = 60;
constexpr size_t kMaxRetired = 16;

// Sockets of endpoints gone that may still receive, kept bound and unread
// until then: the port of a socket closed at once could go to the next
// endpoint made (a client per call, aimed at the same PLC) with the late
// reply. At most kMaxKept, the oldest closed first past that.
class PortKeeper {
 public:
  static PortKeeper& Instance() {
    // Never destroyed: endpoints may go after static destructors ran.
    static PortKeeper* keeper = new PortKeeper;
    return *keeper;
  }

  void Keep(int fd, double release_at) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = MonotonicSeconds();
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const auto& k) {
                                 if (k.second > now) return false;
                                 ::close(k.first);
                                 return true;
                               }),
                kept_.end());
    if (release_at <= now) {
      ::close(fd);
      return;
    }
    kept_.emplace_back(fd, release_at);
    while (kept_.size() > kMaxKept) {
      ::close(kept_.front().first);
      kept_.pop_front();
    }
  }

 private:
  static constexpr size_t kMaxKept = 256;
  std::mutex mutex_;
  std::deque<std::pair<int, double>> kept_;  // descriptor, when it may go
};

// A socket of the pool while it is not the one sent from.
struct Pooled {
  int fd;
  uint64_t id;
  // idle: its last datagram; retired: when retired; settling: when it may
  // be closed
  double quiet_since;
  std::chrono::milliseconds receive_timeout;
};

class UdpEndpoint final : public Endpoint, public EventSource {
 public:
  UdpEndpoint(EventPump& pump, const QuietPool& pool)
      : pump_(pump),
        quiet_(std::chrono::duration<double>(pool.quiet).count()),
        max_sockets_(std::max<size_t>(pool.max_sockets, 1)) {}
  ~UdpEndpoint() override {
    Close();
    for (const Pooled& p : retired_) {
      PortKeeper::Instance().Keep(p.fd, p.quiet_since + kRetiredHoldSeconds);
    }
    for (const Pooled& p : settling_) PortKeeper::Instance().Keep(p.fd, p.quiet_since);
    if (buffers_ != nullptr) ::munmap(buffers_, kBatch * kReceiveBufferSize);
  }

  void SetListener(EndpointListener* listener) override { listener_ = listener; }

  // With the local port the system's choice, a closed socket's port would
  // be free for the next socket made, here or anywhere in the process, and
  // what is still on its way to it would reach that one. So the pool's
  // sockets stay bound, unread: one whose last datagram sent got no reply
  // yet (a call interrupted, a link dropped) as if its request timed out,
  // the others until they have been quiet for the quiet time.
  void Close() override {
    const double now = MonotonicSeconds();
    const bool pooled = local_port_ == 0;
    for (const Pooled& p : idle_) Settle(p, pooled, now);
    idle_.clear();
    if (fd_ >= 0) {
      pump_.Unwatch(this);
      if (pooled && awaiting_reply_) {
        Hold({fd_, id_, now, receive_timeout_});
      } else {
        Settle({fd_, id_, last_active_, receive_timeout_}, pooled, now);
      }
      fd_ = -1;
      pending_ = 0;
    }
    awaiting_reply_ = false;
    if (!pooled) ReleaseHeld();
  }

  bool Renew() override {
    if (local_port_ != 0) return false;
    // Not aimed yet, or no such host: the send raises it.
    if (protocol_ != kUdp || remote_host_.empty()) return true;
    try {
      CheckPort(remote_port_, "remote");
      if (!resolved_) Resolve();
    } catch (const Error&) {
      return true;
    }
    const int previous = fd_;
    if (fd_ >= 0) {
      // Back to the pool, quiet from its last datagram.
      idle_.push_back({fd_, id_, last_active_, receive_timeout_});
      fd_ = -1;
    }
    const double now = MonotonicSeconds();
    if (idle_.empty() || now - idle_.front().quiet_since < quiet_) {
      if (idle_.size() < max_sockets_ && OpenPooled(previous)) return true;
      // At the cap (or out of descriptors): the socket quiet longest is
      // quiet enough within quiet_.
      if (idle_.empty()) return true;
      const double left = idle_.front().quiet_since + quiet_ - now;
      if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    Use(idle_.front(), previous);
    idle_.pop_front();
    // What came since its last exchange answers no request: handed on as
    // stale while nothing waits, not read by the request about to leave.
    // All of it, not one pass's worth: strangers' datagrams queued before a
    // copy must not leave the copy behind.
    for (int batches = 0; fd_ >= 0 && batches < kMaxDrainBatches; ++batches) {
      if (!ReceiveBatch(MSG_DONTWAIT)) break;
    }
    return true;
  }

  void Retire() override {
    if (local_port_ != 0 || fd_ < 0) return;
    pump_.Unwatch(this);
    Hold({fd_, id_, MonotonicSeconds(), receive_timeout_});
    fd_ = -1;
    pending_ = 0;
    awaiting_reply_ = false;
  }

  uint64_t LinkId() const override { return fd_ >= 0 ? id_ : next_id_; }

  void Protocol(int protocol) override { protocol_ = protocol; }
  void RemoteHost(const std::string& host) override {
    remote_host_ = host;
    resolved_ = false;
  }
  void RemotePort(int32_t port) override {
    remote_port_ = port;
    resolved_ = false;
  }
  void LocalPort(int32_t port) override {
    local_port_ = port;
    // A fixed port is the user's to bind: nothing of the pool may hold it.
    if (port != 0) ReleaseHeld();
  }

  void SendData(const std::vector<uint8_t>& data) override {
    if (protocol_ != kUdp || remote_host_.empty()) {
      throw Error(errc::kEndpointClosed, "the UDP endpoint is not open: call InitUDP first");
    }
    CheckPort(remote_port_, "remote");
    CheckPort(local_port_, "local");
    if (!resolved_) Resolve();
    if (fd_ < 0) Open();
    const ssize_t sent = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
    if (sent < 0) ThrowErrno(errno, "send to " + remote_host_);
    awaiting_reply_ = true;
    if (local_port_ == 0) last_active_ = MonotonicSeconds();
  }

  int32_t BytesReceived() const override { return static_cast<int32_t>(pending_); }

  void GetData(std::vector<uint8_t>& out) override {
    out.assign(current_, current_ + pending_);
    pending_ = 0;
  }

  uint64_t StrangersDropped() const override { return strangers_dropped_; }

  int Descriptor() const override { return fd_; }

  void HandleReady() override {
    // Bounded, so that a flood cannot hold a wait past its deadline: the
    // waiter looks at its clock between passes.
    for (int batches = 0; fd_ >= 0 && batches < kMaxBatchesPerPass; ++batches) {
      if (!ReceiveBatch(MSG_DONTWAIT)) break;
    }
  }

  unsigned Interests() const override { return kReadable | kWaitsAlone; }

  void HandleReadyWithin(std::chrono::milliseconds max_wait) override {
    if (fd_ < 0) return;
    if (max_wait.count() <= 0) return HandleReady();
    // The socket blocks; its receive time-out bounds the wait, in slices the
    // kernel times to the tick (see BlockingSlice). Set only when it changes:
    // a wait changes it only in its last slice.
    const std::chrono::milliseconds slice = BlockingSlice(max_wait);
    if (slice != receive_timeout_) {
      if (!SetReceiveTimeout(fd_, slice)) return HandleReady();
      receive_timeout_ = slice;
    }
    // Blocks for the first datagram, then takes what else is waiting.
    if (ReceiveBatch(MSG_WAITFORONE)) HandleReady();
  }

 private:
  // Datagrams taken off the socket in one call, and calls in one pass.
  static constexpr size_t kBatch = 2;
  static constexpr int kMaxBatchesPerPass = 32;
  // Batches in the drain before a socket sends again: more datagrams than a
  // socket's default receive buffer (208 KiB) can queue, each taking its
  // buffer header of a few hundred bytes at least.
  static constexpr int kMaxDrainBatches = 1024;

  // Takes one batch of datagrams and delivers them in order, so the last of
  // them is what the listener keeps. True when the batch was full and more
  // may be waiting; a short batch means the queue is empty.
  bool ReceiveBatch(int flags) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buffers_ + i * kReceiveBufferSize, kReceiveBufferSize};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd_, messages_.data(), kBatch, flags | MSG_TRUNC, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // Interrupted: the pump may return early, and the waiter asks again.
      if (errno == EINTR) return false;
      ReportSocketError(errno);
      return fd_ >= 0;
    }
    for (int i = 0; i < n && fd_ >= 0; ++i) Deliver(static_cast<size_t>(i));
    return n == static_cast<int>(kBatch);
  }

  void Deliver(size_t i) {
    if (!SameEndpoint(from_[i], peer_)) {
      ++strangers_dropped_;
      return;
    }
    awaiting_reply_ = false;
    // The pool measures a socket's quiet from its last datagram.
    if (local_port_ == 0) last_active_ = MonotonicSeconds();
    // With MSG_TRUNC the length is the datagram's own, even past the buffer.
    const size_t length = messages_[i].msg_len;
    current_ = buffers_ + i * kReceiveBufferSize;
    pending_ = std::min(length, kReceiveBufferSize);
    if (listener_ != nullptr) listener_->DataArrival(static_cast<int32_t>(length));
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
    // A socket of another family, open or in the pool, cannot reach the
    // new peer.
    if (family_ != AF_UNSPEC && family_ != peer_.ss_family) Close();
    resolved_ = true;
  }

  void MapBuffers() {
    if (buffers_ != nullptr) return;
    // Mapped, not allocated: only the pages a datagram lands on become
    // resident, so an idle or lightly used endpoint costs a page or two.
    void* p = ::mmap(nullptr, kBatch * kReceiveBufferSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ThrowErrno(errno, "receive buffer");
    buffers_ = static_cast<uint8_t*>(p);
  }

  void Open(int previous = -1) {
    MapBuffers();
    CloseSettled(MonotonicSeconds());
    family_ = peer_.ss_family;
    Use({NewSocketMakingRoom(), next_id_, 0, std::chrono::milliseconds(0)}, previous);
    next_id_ = NewLinkId();
  }

  // Where the system has no port left, the socket retired longest ago gives
  // up its own, rather than the request failing.
  int NewSocketMakingRoom() {
    for (;;) {
      try {
        return NewSocket();
      } catch (const Error&) {
        if (local_port_ != 0 || retired_.empty()) throw;
        ::close(retired_.front().fd);
        retired_.pop_front();
      }
    }
  }

  // Keeps a socket whose request went unanswered bound and unread for the
  // hold time, closing those past it (the oldest first past the count).
  void Hold(const Pooled& p) {
    retired_.push_back(p);
    while (!retired_.empty() &&
           (retired_.size() > kMaxRetired ||
            p.quiet_since - retired_.front().quiet_since > kRetiredHoldSeconds)) {
      ::close(retired_.front().fd);
      retired_.pop_front();
    }
  }

  // Closes a socket of the pool once it has been quiet for the quiet time
  // (at once when it has, or when it is not the pool's).
  void Settle(const Pooled& p, bool pooled, double now) {
    CloseSettled(now);
    const double release_at = p.quiet_since + quiet_;
    if (!pooled || release_at <= now) {
      ::close(p.fd);
    } else {
      settling_.push_back({p.fd, p.id, release_at, p.receive_timeout});
    }
  }

  void CloseSettled(double now) {
    settling_.erase(std::remove_if(settling_.begin(), settling_.end(),
                                   [&](const Pooled& s) {
                                     if (s.quiet_since > now) return false;
                                     ::close(s.fd);
                                     return true;
                                   }),
                    settling_.end());
  }

  void ReleaseHeld() {
    for (const Pooled& p : retired_) ::close(p.fd);
    retired_.clear();
    for (const Pooled& p : settling_) ::close(p.fd);
    settling_.clear();
  }

  // Adds a socket to the pool and sends from it; false when none can be
  // made.
  bool OpenPooled(int previous) {
    try {
      Open(previous);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  // Makes p the socket the next send leaves from, in the pump's watch
  // instead of previous (the socket sent from before, or -1).
  void Use(const Pooled& p, int previous) {
    fd_ = p.fd;
    id_ = p.id;
    awaiting_reply_ = false;
    last_active_ = p.quiet_since;
    receive_timeout_ = p.receive_timeout;
    if (previous == fd_) return;
    // A pump may know the source by its descriptor.
    if (previous >= 0) {
      const int chosen = fd_;
      fd_ = previous;
      pump_.Unwatch(this);
      fd_ = chosen;
    }
    pump_.Watch(this);
  }

  // A socket of the peer's family, bound to the local port (0: the system's
  // choice).
  int NewSocket() {
    // Blocking, so that a wait can sleep in the receive itself (its time-out
    // set per wait); every other call passes MSG_DONTWAIT.
    const int fd = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) < 0) {
      const int err = errno;
      ::close(fd);
      ThrowErrno(err, "bind local port " + std::to_string(local_port_));
    }
    return fd;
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
      listener_->SocketError(static_cast<int16_t>(reported), std::strerror(reported));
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
  // The socket the next send leaves from (-1: none yet), its identity and
  // when it last sent or received.
  int fd_ = -1;
  uint64_t id_ = 0;
  double last_active_ = 0;
  uint64_t next_id_ = NewLinkId();  // of the next socket opened

  // The pool, with the local port the system's choice.
  const double quiet_;
  const size_t max_sockets_;
  std::deque<Pooled> idle_;     // quiet longest first
  std::deque<Pooled> retired_;  // bound, never read again
  // Closed while not yet quiet: bound, unread, until they are.
  std::vector<Pooled> settling_;
  // A datagram went out from the socket sent from and nothing came back
  // since: its reply may still come.
  bool awaiting_reply_ = false;

  uint8_t* buffers_ = nullptr;  // kBatch buffers of kReceiveBufferSize
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
  std::array<sockaddr_storage, kBatch> from_{};
  const uint8_t* current_ = nullptr;
  std::chrono::milliseconds receive_timeout_{0};
  size_t pending_ = 0;
  uint64_t strangers_dropped_ = 0;
};

}  // namespace

std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump) {
  return std::make_unique<UdpEndpoint>(pump, QuietPool{});
}

std::unique_ptr<Endpoint> MakeUdpEndpoint(EventPump& pump, const QuietPool& pool) {
  return std::make_unique<UdpEndpoint>(pump, pool);
}

}  // namespace ravodur
