#include "collect/http_endpoint.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "collect/web_view.h"
#include "ravodur/error.h"

namespace ravodur::collect {

struct HttpEndpoint::Impl {
  const MetricsBoard* board = nullptr;
  HealthBounds bounds;
  WebView* web = nullptr;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> done{false};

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
  httplib::Server& server = impl_->server;
  Impl* impl = impl_.get();
  // A scraper and a health check need two threads; a page open holds one
  // for its event stream and loads its files and history on others. The
  // cores belong to the polling loop: idle threads cost it nothing.
  server.new_task_queue = [web = impl->web] {
    return new httplib::ThreadPool(web ? 2 + 2 * WebView::kMostStreams : 2);
  };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  if (impl->web) impl->web->Register(server);
  if (port == 0) {
    impl_->port = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    impl_->port = port;
  }
  if (impl_->port <= 0)
    throw Error(errc::kCannotListen, "http: cannot listen on " + host + ":" + std::to_string(port));
  impl_->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->done = true;
  });
  // A stop before the server runs would be lost, and the join wait for ever.
  while (!server.is_running() && !impl_->done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpEndpoint::~HttpEndpoint() {
  if (impl_->web) impl_->web->Stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpEndpoint::port() const {
  return impl_->port;
}

}  // namespace ravodur::collect
