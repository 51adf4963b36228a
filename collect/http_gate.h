// The door of the collector's HTTP endpoint. One thread accepts every
// connection and reads its request head, all heads at once (poll), so that
// a slow or idle client costs a descriptor for a bounded time and never a
// server thread: only a whole head is handed to a thread of the pool.
//
// The bounds, each stated and enforced here:
//   - a head must be whole within head_time of the connection (not of its
//     last byte: a header line every few seconds does not keep it open),
//     and within head_bytes; else 408 or 431 and closed;
//   - at most most_waiting connections wait for their head; a further one
//     closes the oldest waiting, so that a request that sends its head at
//     once is served however many idle connections there are;
//   - a request head with a body is refused without the body being read:
//     GET and HEAD take none (413), others at most body_bytes (413; a
//     chunked body 411);
//   - at most threads requests are served at once and as many again wait
//     for a thread; past that 503 at once.
// The endpoint therefore holds at most most_waiting + 2 * threads + 2
// descriptors, whatever its clients do; the rest stay the PLCs'.
#ifndef RAVODUR_COLLECT_HTTP_GATE_H_
#define RAVODUR_COLLECT_HTTP_GATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravodur::collect {

class HttpGate {
 public:
  struct Limits {
    std::chrono::milliseconds head_time{5000};
    size_t head_bytes = 16 * 1024;
    size_t most_waiting = 32;
    size_t body_bytes = 64 * 1024;
    size_t threads = 2;
  };
  // serve(fd, received) answers one request on a thread of the pool:
  // received holds its head and whatever followed it; fd is blocking and
  // is closed by the gate once serve returns.
  using Serve = std::function<void(int fd, const std::string& received)>;

  // Listens on host:port at once (port 0: one the kernel picks). Throws
  // ravodur::Error (errc::kCannotListen) when it cannot.
  HttpGate(const std::string& host, int port, Limits limits, Serve serve);
  // Stops accepting, closes what waits and joins the threads (a request
  // being served ends first).
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  int port() const { return port_; }

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point since;
    std::string received;
  };
  void Run();
  void Accept(std::deque<Waiting>& waiting);
  // What to do with a connection whose head is whole: false when it was
  // answered and closed here.
  bool Admit(Waiting& w);
  void Work();

  const Limits limits_;
  const Serve serve_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  // Out of descriptors with nothing to give up: accepting pauses briefly.
  std::chrono::steady_clock::time_point accept_paused_until_{};
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Waiting> queued_;  // heads whole, waiting for a thread
  size_t busy_ = 0;             // being served
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread door_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_HTTP_GATE_H_
