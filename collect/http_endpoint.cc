#include "collect/http_endpoint.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ravodur::collect {

struct HttpEndpoint::Impl {
  const MetricsBoard& board;
  HealthBounds bounds;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> done{false};

  Impl(const MetricsBoard& b, HealthBounds h) : board(b), bounds(h) {}
};

HttpEndpoint::HttpEndpoint(const MetricsBoard& board, HealthBounds bounds, const std::string& host,
                           int port)
    : impl_(std::make_unique<Impl>(board, bounds)) {
  httplib::Server& server = impl_->server;
  // Two threads are plenty for a scraper and a health check; the cores
  // belong to the polling loop.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  Impl* impl = impl_.get();
  server.Get("/metrics", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(PrometheusText(*impl->board.Read()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/healthz", [impl](const httplib::Request&, httplib::Response& res) {
    const auto trouble = Trouble(*impl->board.Read(), impl->bounds, SteadySeconds());
    res.status = trouble ? 503 : 200;
    res.set_content(trouble ? *trouble : "ok\n", "text/plain; charset=utf-8");
  });
  if (port == 0) {
    impl_->port = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    impl_->port = port;
  }
  if (impl_->port <= 0)
    throw std::runtime_error("http: cannot listen on " + host + ":" + std::to_string(port));
  impl_->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->done = true;
  });
  // A stop before the server runs would be lost, and the join wait for ever.
  while (!server.is_running() && !impl_->done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpEndpoint::~HttpEndpoint() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpEndpoint::port() const {
  return impl_->port;
}

}  // namespace ravodur::collect
