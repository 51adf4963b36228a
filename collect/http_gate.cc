/*
 * Accepts connections on one door thread, reads each request head with poll until it is whole,
 * checks it, and hands it to a pool of worker threads through a queue under the mutex. Run alone
 * owns the connections still sending their head; Accept adds to that list and Admit moves a
 * finished one into queued_, which Work drains by calling serve_ and then closing the descriptor.
 * The destructor writes to the eventfd so Run leaves its poll, and only then sets stopping_ and
 * wakes the workers, which still serve whatever is queued before they return.
 */
#include "collect/http_gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

using Clock = std::chrono::steady_clock;

// A short answer of the gate's own, then the connection closed. Best
// effort: the socket does not block, and a client that does not read
// loses it.
void Answer(int fd, const char* status) {
  const std::string text =
      std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Shutting the write side before close sends the end of the stream right after the status reply.
  shutdown(fd, SHUT_WR);
  close(fd);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a header of the head (name in lower case), or nullopt.
std::optional<std::string> Header(const std::string& head, const std::string& name) {
  // The search starts at the first CRLF, which skips the request line; each header runs from past
  // one CRLF to the next. Since Admit cuts the head just after the last header's CRLF, the loop
  // stops there. Given "GET / HTTP/1.1\r\nHost: x\r\n", at is 14, the line is "Host: x", and then
  // at + 2 equals the size. The name is compared with the lowered header name, so callers pass it
  // in lower case.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    if (end == std::string::npos || end == at + 2) break;
    const std::string line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == name) {
      size_t b = colon + 1;
      while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
      // Leading spaces and tabs are dropped; trailing ones stay.
      return line.substr(b);
    }
    at = end;
  }
  return std::nullopt;
}

// Tries each address the host resolves to until one binds and listens, and returns -1 when none
// does or the name does not resolve. The socket does not block, so Accept can take connections
// until accept4 fails.
int Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

HttpGate::HttpGate(const std::string& host, int port, Limits limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)) {
  listen_fd_ = Listen(host, port);
  if (listen_fd_ < 0)
    throw Error(errc::kCannotListen, "http: cannot listen on " + host + ":" + std::to_string(port));
  sockaddr_storage bound{};
  socklen_t size = sizeof(bound);
  // Read back from the socket, so a requested port 0 yields the one the kernel chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (size_t i = 0; i < limits_.threads; ++i) workers_.emplace_back([this] { Work(); });
  door_ = std::thread([this] { Run(); });
}

// The door thread is joined first, so Admit can no longer add to queued_ once stopping_ is set.
HttpGate::~HttpGate() {
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  door_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : workers_) t.join();
  for (const Waiting& w : queued_) close(w.fd);
  close(wake_fd_);
  close(listen_fd_);
}

// Accepts until accept4 fails. With most_waiting heads waiting, the oldest gets 408 to make room,
// so the list never grows past the limit.
void HttpGate::Accept(std::deque<Waiting>& waiting) {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (waiting.size() >= limits_.most_waiting) {
        Answer(waiting.front().fd, "408 Request Timeout");
        waiting.pop_front();
      }
      waiting.push_back({fd, Clock::now(), {}});
      continue;
    }
    // Out of descriptors: the oldest waiting gives its own up; with none
    // waiting the connection waits in the kernel's queue.
    if (errno == EMFILE || errno == ENFILE) {
      if (waiting.empty()) {
        // Run leaves the listening socket out of poll (fd -1) for these 100 ms instead of waking
        // at once to the same failure.
        accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      Answer(waiting.front().fd, "503 Service Unavailable");
      waiting.pop_front();
      continue;
    }
    return;
  }
}

// The caller has found the blank line, so end + 2 keeps the last header's CRLF and drops the blank
// line that Header relies on not seeing.
bool HttpGate::Admit(Waiting& w) {
  const size_t end = w.received.find("\r\n\r\n");
  const std::string head = w.received.substr(0, end + 2);
  const std::string method = head.substr(0, head.find(' '));
  const bool may_carry = method != "GET" && method != "HEAD";
  if (Header(head, "transfer-encoding")) {
    Answer(w.fd, may_carry ? "411 Length Required" : "413 Payload Too Large");
    return false;
  }
  if (const auto length = Header(head, "content-length")) {
    uint64_t n = 0;
    const auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    const bool number = r.ec == std::errc() && r.ptr == length->data() + length->size();
    // "Content-Length: 10" on a GET gets 413, "12abc" gets 400 because from_chars stops at 'a',
    // and a POST of 70000 gets 413 against the default 65536 body bytes.
    if (!number || (n > 0 && !may_carry) || n > limits_.body_bytes) {
      Answer(w.fd, number ? "413 Payload Too Large" : "400 Bad Request");
      return false;
    }
  }
  std::unique_lock lock(mutex_);
  // Requests being served and queued together stay under twice the thread count: with 2 threads, a
  // fifth concurrent request gets 503.
  if (busy_ + queued_.size() >= 2 * limits_.threads) {
    lock.unlock();
    Answer(w.fd, "503 Service Unavailable");
    return false;
  }
  const int flags = fcntl(w.fd, F_GETFL);
  // Serve is handed a blocking descriptor; the timeouts the server sets then bound its reads and
  // writes.
  fcntl(w.fd, F_SETFL, flags & ~O_NONBLOCK);
  queued_.push_back(std::move(w));
  lock.unlock();
  work_.notify_one();
  return true;
}

void HttpGate::Run() {
  std::deque<Waiting> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    const auto now = Clock::now();
    // The heads past their time go first.
    std::erase_if(waiting, [&](const Waiting& w) {
      if (now - w.since < limits_.head_time) return false;
      Answer(w.fd, "408 Request Timeout");
      return true;
    });
    // Poll wakes at the earliest head deadline, at head_time when nothing waits, or when the
    // accept pause ends.
    auto next = now + limits_.head_time;
    for (const Waiting& w : waiting) next = std::min(next, w.since + limits_.head_time);
    const bool accepting = now >= accept_paused_until_;
    if (!accepting) next = std::min(next, accept_paused_until_);
    polled.assign({{wake_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}});
    for (const Waiting& w : waiting) polled.push_back({w.fd, POLLIN, 0});
    // Rounded up, so 2.3 ms left waits 3 ms and does not wake just short of a deadline and spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    if (poll(polled.data(), polled.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
    // Any event on the eventfd means the destructor asked Run to stop.
    if (polled[0].revents != 0) break;
    // Heads first: the connections accepted now have nothing to read yet.
    std::deque<Waiting> still;
    for (size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      // The first two poll entries are the eventfd and the listening socket, so waiting[i] pairs
      // with polled[i + 2]; waiting has not changed since polled was built.
      if (polled[i + 2].revents == 0) {
        still.push_back(std::move(w));
        continue;
      }
      char buffer[4096];
      const ssize_t n = recv(w.fd, buffer, sizeof(buffer), 0);
      // Zero means the peer closed; EAGAIN and EINTR keep the connection waiting.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(w.fd);
        continue;
      }
      if (n > 0) w.received.append(buffer, static_cast<size_t>(n));
      if (w.received.find("\r\n\r\n") != std::string::npos) {
        Admit(w);
      } else if (w.received.size() >= limits_.head_bytes) {
        Answer(w.fd, "431 Request Header Fields Too Large");
      } else {
        still.push_back(std::move(w));
      }
    }
    waiting = std::move(still);
    // Accepted after the heads are read, so new connections are not matched against poll entries
    // built without them.
    if (polled[1].revents != 0) Accept(waiting);
  }
  for (const Waiting& w : waiting) close(w.fd);
}

// Returns only once stopping_ is set and the queue is empty. Busy_ counts toward the bound Admit
// enforces.
void HttpGate::Work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    Waiting w = std::move(queued_.front());
    queued_.pop_front();
    ++busy_;
    lock.unlock();
    serve_(w.fd, w.received);
    close(w.fd);
    lock.lock();
    --busy_;
  }
}

}  // namespace ravodur::collect
