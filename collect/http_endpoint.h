// The collector's HTTP endpoint, for a monitoring system:
//
//   GET /metrics  the counters in the Prometheus text format
//   GET /healthz  200 "ok" while every sink keeps up, else 503 and why
//   GET /, /api/  the web view, when one is given (collect/web_view.h)
//
// It serves from threads of its own and reads only the snapshot the loop
// publishes on a MetricsBoard, so that a slow or stuck client never holds
// up a poll.
#ifndef RAVODUR_COLLECT_HTTP_ENDPOINT_H_
#define RAVODUR_COLLECT_HTTP_ENDPOINT_H_

#include <memory>
#include <string>

#include "collect/metrics.h"

namespace ravodur::collect {

class WebView;

// Whether host (as given to --http) reaches only this machine: a loopback
// address (127.0.0.0/8, ::1) or "localhost". The page has no login, so
// anything else is said in the log.
bool LoopbackOnly(const std::string& host);

// The warning said when it is not.
inline constexpr const char* kOpenToTheNetwork =
    "the web view and metrics have no login: anyone who reaches this address reads the PLCs' "
    "values (listen on 127.0.0.1 and put a proxy with a login in front)";

class HttpEndpoint {
 public:
  // Listens on host:port at once (port 0: one the kernel picks); the board
  // outlives the endpoint. Throws ravodur::Error when it cannot listen.
  // With a web view (not owned, outlives the endpoint), its page and API
  // too.
  HttpEndpoint(const MetricsBoard& board, HealthBounds bounds, const std::string& host, int port,
               WebView* web = nullptr);
  // The web view alone, for a recorded file.
  HttpEndpoint(WebView& web, const std::string& host, int port);
  // Stops serving and joins the threads.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The port it listens on.
  int port() const;

 private:
  struct Impl;
  void Listen(const std::string& host, int port);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_HTTP_ENDPOINT_H_
