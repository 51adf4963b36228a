#include "sim/simulator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "ravodur/error.h"
#include "shell/atomic_file.h"

namespace ravodur::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string PeerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &s.sin6_addr, host, sizeof(host));
    port = ntohs(s.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto& s = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
  port = ntohs(s.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

int BoundSocket(const std::string& host, uint16_t port, uint16_t& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0)
    throw std::runtime_error("cannot resolve bind address " + host + ": " + gai_strerror(rc));
  const int fd = socket(result->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(result);
    Fail("socket");
  }
  if (bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
    const int err = errno;
    freeaddrinfo(result);
    close(fd);
    errno = err;
    Fail("cannot bind " + host + ":" + service);
  }
  freeaddrinfo(result);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound_port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(a).sin_port);
  return fd;
}

const Device& DeviceOf(char letter) {
  const Device* d = FindDevice(letter);
  if (d == nullptr) throw std::invalid_argument(std::string("no device ") + letter);
  return *d;
}

}  // namespace

struct Simulator::Pending {
  SteadyClock::time_point due;
  sockaddr_storage peer;
  socklen_t peer_len;
  std::vector<uint8_t> bytes;
};

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)), rng_(options_.seed == 0 ? 1 : options_.seed) {}

Simulator::~Simulator() {
  try {
    Stop();
  } catch (...) {
    // A destructor cannot report a failed save; Stop() can.
  }
  for (int fd : {fd_, stray_fd_, wake_fd_})
    if (fd >= 0) close(fd);
}

void Simulator::Open() {
  if (fd_ >= 0) return;
  if (!options_.state_file.empty()) {
    std::string text;
    try {
      if (shell::ReadWholeFile(options_.state_file, text)) memory_.Parse(text);
    } catch (const std::exception& e) {
      throw std::runtime_error("state file " + options_.state_file + ": " + e.what());
    }
  }
  fd_ = BoundSocket(options_.bind, options_.port, port_);
  if (options_.stray_reply) {
    uint16_t ignored = 0;
    stray_fd_ = BoundSocket(options_.bind, 0, ignored);
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) Fail("eventfd");
}

void Simulator::Start() {
  Open();
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
}

void Simulator::Run() {
  Open();
  Serve();
  SaveState();
}

void Simulator::Stop() {
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
  SaveState();
}

void Simulator::RequestStop() {
  stop_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void Simulator::RequestSave() {
  save_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof(one));
}

void Simulator::SaveState() {
  if (options_.state_file.empty()) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(memory_mutex_);
    text = memory_.Serialize();
  }
  shell::ReplaceFile(options_.state_file, text);
}

uint16_t Simulator::Word(char letter, uint32_t index) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  return memory_.Word(DeviceOf(letter), index);
}

void Simulator::SetWord(char letter, uint32_t index, uint16_t value) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  memory_.SetWord(DeviceOf(letter), index, value);
}

bool Simulator::Bit(char letter, uint32_t point) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  return memory_.Bit(DeviceOf(letter), point) != 0;
}

void Simulator::SetBit(char letter, uint32_t point, bool on) {
  std::lock_guard<std::mutex> lock(memory_mutex_);
  memory_.SetBit(DeviceOf(letter), point, on);
}

void Simulator::Trace(const char* direction, const void* peer, const std::vector<uint8_t>& bytes) {
  if (options_.trace == nullptr) return;
  static const char* digits = "0123456789ABCDEF";
  std::string line =
      std::string(direction) + " " + PeerText(*static_cast<const sockaddr_storage*>(peer));
  for (uint8_t b : bytes) {
    line += ' ';
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  *options_.trace << line << std::endl;
}

void Simulator::Serve() {
  std::deque<Pending> delayed;
  std::vector<Pending> due;
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    int timeout = -1;
    if (!delayed.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(delayed.front().due - SteadyClock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing to serve with; stop rather than spin (or throw on a thread).
      if (options_.trace) *options_.trace << "poll failed: " << std::strerror(errno) << std::endl;
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t value = 0;
      (void)!read(wake_fd_, &value, sizeof(value));
      if (save_.exchange(false)) {
        try {
          SaveState();
        } catch (const std::exception& e) {
          if (options_.trace) *options_.trace << "save failed: " << e.what() << std::endl;
        }
      }
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // Take everything waiting before sleeping again.
      for (int i = 0; i < 64 && !stop_; ++i) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (n < 0) break;
        ++requests_;
        if (options_.trace) Trace("recv", &peer, {buffer.begin(), buffer.begin() + n});

        std::vector<uint8_t> reply;
        {
          std::lock_guard<std::mutex> lock(memory_mutex_);
          reply = HandleRequest(buffer.data(), static_cast<size_t>(n), memory_, options_.profile);
        }
        if (reply.empty()) continue;
        if (options_.drop_rate > 0) {
          rng_ = rng_ * 1103515245u + 12345u;  // a fixed sequence, so runs repeat
          if (static_cast<double>((rng_ >> 8) & 0xFFFF) / 65536.0 < options_.drop_rate) {
            Trace("drop", &peer, reply);
            continue;
          }
        }
        if (options_.end_code >= 0) reply = {reply[0], static_cast<uint8_t>(options_.end_code)};
        if (options_.wrong_code) reply[0] = static_cast<uint8_t>(reply[0] + 1);
        Pending p{SteadyClock::now() + std::chrono::milliseconds(options_.delay_ms), peer, peer_len,
                  std::move(reply)};
        delayed.push_back(std::move(p));
      }
    }
    const auto now = SteadyClock::now();
    due.clear();
    while (!delayed.empty() && delayed.front().due <= now) {
      due.push_back(std::move(delayed.front()));
      delayed.pop_front();
    }
    SendReplies(due);
  }
}

void Simulator::SendReplies(std::vector<Pending>& due) {
  const int out = stray_fd_ >= 0 ? stray_fd_ : fd_;
  for (const Pending& p : due) {
    for (int copy = 0; copy < (options_.duplicate ? 2 : 1); ++copy) {
      sendto(out, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.peer),
             p.peer_len);
      Trace("send", &p.peer, p.bytes);
    }
  }
}

}  // namespace ravodur::sim
