// A TCP endpoint over POSIX sockets: non-blocking connect, either waited
// for with a deadline or finished when the pump finds the socket writable,
// TCP_NODELAY (requests are small and each waits for its reply), and the
// received bytes passed on as they arrive.
#include "transport/tcp_endpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/blocking_source.h"
#include "ravodur/error.h"
#include "transport/link_id.h"
#include "transport/receive_timeout.h"

namespace ravodur {

namespace {

constexpr size_t kChunk = 8192;

class TcpEndpoint final : public Endpoint, public EventSource {
 public:
  TcpEndpoint(EventPump& pump, std::chrono::milliseconds connect_timeout, TcpConnect connect)
      : pump_(pump),
        connect_timeout_(connect_timeout),
        background_(connect == TcpConnect::kInBackground) {}
  ~TcpEndpoint() override { Close(); }

  void SetListener(EndpointListener* listener) override { listener_ = listener; }

  void Close() override {
    if (fd_ < 0) return;
    pump_.Unwatch(this);
    ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    unsent_.clear();
    id_ = NewLinkId();  // the next connection's
  }

  uint64_t LinkId() const override { return id_; }

  void Protocol(int) override {}
  void RemoteHost(const std::string& host) override {
    host_ = host;
    resolved_.reset();
    Close();
  }
  void RemotePort(int32_t port) override {
    port_ = port;
    resolved_.reset();
    Close();
  }
  void LocalPort(int32_t port) override { local_port_ = port; }

  void SendData(const std::vector<uint8_t>& data) override {
    if (host_.empty()) throw Error(errc::kEndpointClosed, "the TCP endpoint is not aimed at a PLC");
    if (fd_ < 0) {
      if (background_)
        StartConnect();
      else
        Connect();
    }
    // Sent once the connection is made (HandleReady).
    if (connecting_) {
      unsent_.insert(unsent_.end(), data.begin(), data.end());
      return;
    }
    const int err = Send(data);
    if (err == 0) return;
    Close();
    throw Error::FromErrno(err, "send to " + host_);
  }

  int32_t BytesReceived() const override { return static_cast<int32_t>(pending_); }
  void GetData(std::vector<uint8_t>& out) override {
    out.assign(chunk_.begin(), chunk_.begin() + static_cast<ptrdiff_t>(pending_));
    pending_ = 0;
  }

  int Descriptor() const override { return fd_; }

  void HandleReady() override {
    if (connecting_) return FinishConnect();
    Receive(MSG_DONTWAIT);
  }

  void HandleReadyWithin(std::chrono::milliseconds max_wait) override {
    if (fd_ < 0) return;
    if (connecting_) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(max_wait.count(), 0))) > 0)
        FinishConnect();
      return;
    }
    if (max_wait.count() <= 0) return Receive(MSG_DONTWAIT);
    // As the UDP endpoint: the socket blocks, its receive time-out bounds
    // the wait in slices, set only when it changes.
    if (BlockingSlice(max_wait) != receive_timeout_) {
      receive_timeout_ = BlockingSlice(max_wait);
      if (!SetReceiveTimeout(fd_, receive_timeout_)) {
        receive_timeout_ = std::chrono::milliseconds(0);
        return Receive(MSG_DONTWAIT);
      }
    }
    Receive(0);
  }

  unsigned Interests() const override {
    return kReadable | kWaitsAlone | (connecting_ ? kWritable : 0u);
  }
  bool CarriesStream() const override { return true; }

 private:
  // Takes what the stream holds: the first receive with flags (blocking or
  // not), the rest without waiting. A short read means the queue is empty.
  // Bounded, like the UDP endpoint, so a flood cannot hold a wait.
  void Receive(int flags) {
    for (int pass = 0; fd_ >= 0 && pass < 32; ++pass) {
      chunk_.resize(kChunk);
      const ssize_t n = ::recv(fd_, chunk_.data(), chunk_.size(), pass == 0 ? flags : MSG_DONTWAIT);
      if (n > 0) {
        pending_ = static_cast<size_t>(n);
        if (listener_ != nullptr) listener_->DataArrival(static_cast<int32_t>(n));
        pending_ = 0;
        if (static_cast<size_t>(n) < kChunk) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) return;
      const int err = n == 0 ? ECONNRESET : errno;
      const std::string text =
          n == 0 ? "connection closed by the PLC" : std::string("receive: ") + std::strerror(err);
      Close();
      if (listener_ != nullptr) listener_->SocketError(static_cast<int16_t>(err), text);
      return;
    }
  }

  // 0 once all of data is sent, else the errno of the failure.
  int Send(const std::vector<uint8_t>& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n =
          ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN && WaitFor(POLLOUT)) continue;
      return errno == EAGAIN ? ETIMEDOUT : errno;
    }
    return 0;
  }

  bool WaitFor(short events) {
    pollfd p{fd_, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(connect_timeout_.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  struct Address {
    sockaddr_storage addr{};
    socklen_t size = 0;
  };

  std::string Peer() const { return host_ + ":" + std::to_string(port_); }

  // The first address of host_. A background connect keeps it for the
  // reconnects that follow, so that only the first one waits on the
  // resolver.
  Address Resolve() {
    if (port_ < 0 || port_ > 65535 || local_port_ < 0 || local_port_ > 65535) {
      throw Error(EINVAL, std::system_category(), "port out of range 0..65535");
    }
    if (resolved_) return *resolved_;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &result);
    if (rc != 0 || result == nullptr) {
      throw Error(errc::kHostNotFound,
                  "cannot resolve host '" + host_ + "': " + ::gai_strerror(rc));
    }
    Address a;
    std::memcpy(&a.addr, result->ai_addr, result->ai_addrlen);
    a.size = result->ai_addrlen;
    ::freeaddrinfo(result);
    if (background_) resolved_ = a;
    return a;
  }

  // Opens fd_, non-blocking, bound to the local port when one is set.
  void Open(const Address& to) {
    const int fd = ::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Error::FromErrno(errno, "socket");
    fd_ = fd;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (local_port_ == 0) return;
    sockaddr_storage local = to.addr;
    if (local.ss_family == AF_INET6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(local);
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(local_port_));
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(local);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(local_port_));
    }
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), to.size) < 0) {
      const int err = errno;
      Close();
      throw Error::FromErrno(err, "bind local port " + std::to_string(local_port_));
    }
  }

  // Connects, waiting at most connect_timeout_.
  void Connect() {
    const Address to = Resolve();
    Open(to);
    int err = 0;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to.addr), to.size) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = WaitFor(POLLOUT) ? 0 : ETIMEDOUT;
        if (err == 0) {
          socklen_t len = sizeof(err);
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      ::close(fd_);
      fd_ = -1;
      throw Error::FromErrno(err, "connect to " + Peer());
    }
    Connected();
  }

  // Starts a connect and returns: the pump watches the socket for
  // writability and HandleReady finishes it. The exchange above bounds the
  // wait with its deadline and closes the link when it passes.
  void StartConnect() {
    const Address to = Resolve();
    Open(to);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to.addr), to.size) == 0) {
      return Connected();
    }
    const int err = errno;
    if (err != EINPROGRESS) {
      ::close(fd_);
      fd_ = -1;
      throw Error::FromErrno(err, "connect to " + Peer());
    }
    connecting_ = true;
    pump_.Watch(this);
  }

  void FinishConnect() {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      // Woken by something other than the connect's end: it goes on.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) return;
    }
    if (err != 0) return Fail(err, "connect to " + Peer() + ": " + std::strerror(err));
    pump_.Unwatch(this);
    connecting_ = false;
    Connected();
    std::vector<uint8_t> bytes;
    std::swap(bytes, unsent_);
    err = Send(bytes);
    if (err != 0) Fail(err, "send to " + host_ + ": " + std::strerror(err));
  }

  void Fail(int err, const std::string& text) {
    Close();
    if (listener_ != nullptr) listener_->SocketError(static_cast<int16_t>(err), text);
  }

  void Connected() {
    // Blocking from here on, so that a wait can sleep in the receive itself;
    // every other call passes MSG_DONTWAIT.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    receive_timeout_ = std::chrono::milliseconds(0);
    pump_.Watch(this);
  }

  EventPump& pump_;
  std::chrono::milliseconds connect_timeout_;
  const bool background_;
  EndpointListener* listener_ = nullptr;
  std::string host_;
  int32_t port_ = 0;
  int32_t local_port_ = 0;
  int fd_ = -1;
  uint64_t id_ = NewLinkId();    // of the connection open, or the next one
  bool connecting_ = false;      // a background connect under way
  std::vector<uint8_t> unsent_;  // sent once it is made
  std::optional<Address> resolved_;
  std::vector<uint8_t> chunk_;
  size_t pending_ = 0;
  std::chrono::milliseconds receive_timeout_{0};
};

}  // namespace

std::unique_ptr<Endpoint> MakeTcpEndpoint(EventPump& pump,
                                          std::chrono::milliseconds connect_timeout,
                                          TcpConnect connect) {
  return std::make_unique<TcpEndpoint>(pump, connect_timeout, connect);
}

}  // namespace ravodur
