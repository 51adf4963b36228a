#include "collect/http_endpoint.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "collect/http_gate.h"
#include "collect/web_view.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

// How long a reply may wait on a client that does not read: an event
// stream whose reader stopped ends after this, and frees its thread.
constexpr int kWriteTimeoutSeconds = 5;

// A connection the gate has read the head of: that first, then the socket.
class ReceivedStream : public httplib::Stream {
 public:
  ReceivedStream(int fd, const std::string& received) : fd_(fd), received_(received) {
    timeval limit{kWriteTimeoutSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  bool is_readable() const override { return at_ < received_.size() || Ready(POLLIN); }
  bool is_writable() const override { return Ready(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ < received_.size()) {
      const size_t n = std::min(size, received_.size() - at_);
      received_.copy(ptr, n, at_);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    return recv(fd_, ptr, size, 0);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return send(fd_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Ready(short events) const {
    pollfd p{fd_, events, 0};
    return poll(&p, 1, kWriteTimeoutSeconds * 1000) > 0;
  }
  void Address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t size = sizeof(a);
    char text[INET6_ADDRSTRLEN] = {};
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) return;
    if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
      port = ntohs(v6->sin6_port);
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
      port = ntohs(v4->sin_port);
    }
    ip = text;
  }

  int fd_;
  const std::string& received_;
  size_t at_ = 0;
};

// No threads: the gate's serve the requests.
class NoTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()>) override {}
  void shutdown() override {}
};

// The routes of httplib, served one request a connection from the gate's
// threads rather than from a thread a connection of its own.
class GatedServer : public httplib::Server {
 public:
  // httplib streams a reply (an event stream) only while it believes it
  // listens: it waits on one end of a socket pair that nothing can reach
  // and whose other end never writes, so it never accepts anything (it
  // waits for the socket to be readable, a tenth of a second at a time,
  // before any accept).
  void Start() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unreachable_) != 0)
      throw Error::FromErrno(errno, "http");
    svr_sock_ = unreachable_[0];
    set_idle_interval(0, 100'000);
    new_task_queue = [] { return new NoTasks; };
    thread_ = std::thread([this] { listen_after_bind(); });
    while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Finish() {
    stop();  // closes unreachable_[0]
    if (thread_.joinable()) thread_.join();
    if (unreachable_[1] >= 0) close(unreachable_[1]);
  }
  void Serve(int fd, const std::string& received) {
    ReceivedStream stream(fd, received);
    bool closed = false;
    process_request(stream, true, closed, {});
  }

 private:
  int unreachable_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

struct HttpEndpoint::Impl {
  const MetricsBoard* board = nullptr;
  HealthBounds bounds;
  WebView* web = nullptr;
  GatedServer server;
  std::unique_ptr<HttpGate> gate;

  Impl(const MetricsBoard* b, HealthBounds h, WebView* w) : board(b), bounds(h), web(w) {}
};

HttpEndpoint::HttpEndpoint(const MetricsBoard& board, HealthBounds bounds, const std::string& host,
                           int port, WebView* web)
    : impl_(std::make_unique<Impl>(&board, bounds, web)) {
  Impl* impl = impl_.get();
  httplib::Server& server = impl_->server;
  server.Get("/metrics", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(PrometheusText(*impl->board->Read()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/healthz", [impl](const httplib::Request&, httplib::Response& res) {
    const auto trouble = Trouble(*impl->board->Read(), impl->bounds, SteadySeconds());
    res.status = trouble ? 503 : 200;
    res.set_content(trouble ? *trouble : "ok\n", "text/plain; charset=utf-8");
  });
  Listen(host, port);
}

HttpEndpoint::HttpEndpoint(WebView& web, const std::string& host, int port)
    : impl_(std::make_unique<Impl>(nullptr, HealthBounds{}, &web)) {
  Listen(host, port);
}

void HttpEndpoint::Listen(const std::string& host, int port) {
  Impl* impl = impl_.get();
  if (impl->web) impl->web->Register(impl->server);
  // A scraper and a health check need two threads; a page open holds one
  // for its event stream and loads its files and history on others. The
  // cores belong to the polling loop: idle threads cost it nothing.
  HttpGate::Limits limits;
  limits.threads = impl->web ? 2 + 2 * WebView::kMostStreams : 2;
  impl->server.Start();
  try {
    impl->gate = std::make_unique<HttpGate>(
        host, port, limits,
        [impl](int fd, const std::string& received) { impl->server.Serve(fd, received); });
  } catch (...) {
    impl->server.Finish();
    throw;
  }
}

HttpEndpoint::~HttpEndpoint() {
  if (impl_->web) impl_->web->Stop();
  impl_->gate.reset();
  impl_->server.Finish();
}

bool LoopbackOnly(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int HttpEndpoint::port() const {
  return impl_->gate->port();
}

}  // namespace ravodur::collect
