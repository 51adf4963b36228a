// A PLC on loopback that answers every request correctly, with the
// simulator's protocol code on a memory of its own, except the request a test
// has armed with a fault: no reply, a late or duplicated one, one from
// another port or address, a cut, oversized or wrongly coded one, an end
// code, a closed port, and on TCP a reset, a close, garbage or two replies
// in one piece. One thread serves the UDP or TCP endpoint; the test thread
// arms faults and reads the memory.
#ifndef RAVODUR_TESTS_FAULT_PEER_H_
#define RAVODUR_TESTS_FAULT_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/protocol.h"

namespace ravodur::testing {

enum class Fault {
  kNone,
  kNoReply,
  kLate,             // UDP: sent when the next request comes; TCP: after the client's deadline
  kDuplicate,        // the reply, and again 5 ms later (after the command has taken the first)
  kOtherPort,        // from another port of the PLC's address
  kOtherAddress,     // from 127.0.0.2
  kTruncated,        // the first half of the reply
  kOversized,        // the reply padded to 40,000 bytes
  kWrongCode,        // reply code (1E) or subheader (3E, 4E) one too high
  kEndCode,          // an end code: 1E 56, 3E/4E C059
  kPortUnreachable,  // the port is closed: the request draws an ICMP port unreachable
  // TCP only.
  kResetMidReply,  // half the reply, then a reset
  kCloseMidReply,  // half the reply, then an orderly close
  kGarbage,        // 32 bytes that cannot begin a reply
  kTwoReplies,     // the reply and the previous request's reply, in one piece
};

inline const char* FaultName(Fault f) {
  static const char* const names[] = {"none",
                                      "no reply",
                                      "late",
                                      "duplicate",
                                      "other port",
                                      "other address",
                                      "truncated",
                                      "oversized",
                                      "wrong reply code",
                                      "end code",
                                      "port closed",
                                      "reset mid-reply",
                                      "close mid-reply",
                                      "garbage",
                                      "two replies"};
  return names[static_cast<int>(f)];
}

// The end codes kEndCode answers with.
inline constexpr int kFaultEndCode1E = 0x56;
inline constexpr int kFaultEndCodeMc = 0xC059;

class FaultPeer {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // late_by: how long after a TCP request its late reply comes (past the
  // client's deadline). late_gap: how long after a late UDP reply the reply
  // to the request that released it comes (within the client's deadline).
  FaultPeer(sim::Frame frame, sim::Code code, bool tcp,
            std::chrono::milliseconds late_by = std::chrono::milliseconds(150),
            std::chrono::milliseconds late_gap = std::chrono::milliseconds(20))
      : frame_(frame), code_(code), tcp_(tcp), late_by_(late_by), late_gap_(late_gap) {
    // Every word and bit tells where it is: D n holds 2000 hex + n, M n is on
    // when n is a multiple of 3. No two requests of a test read the same data.
    const sim::Device& d = *sim::FindDevice(std::string_view("D"));
    const sim::Device& m = *sim::FindDevice(std::string_view("M"));
    for (uint32_t i = 0; i < 2000; ++i) {
      plc_.memory.SetWord(d, i, static_cast<uint16_t>(0x2000 + i));
      plc_.memory.SetBit(m, i, i % 3 == 0);
    }
    main_ = Bind(tcp_ ? SOCK_STREAM : SOCK_DGRAM, "127.0.0.1", 0, &port_);
    if (tcp_) {
      if (::listen(main_, 16) != 0) throw std::runtime_error("listen");
    } else {
      other_port_ = Bind(SOCK_DGRAM, "127.0.0.1", 0, nullptr);
      other_address_ = Bind(SOCK_DGRAM, "127.0.0.2", 0, nullptr);
    }
    thread_ = std::thread([this] { Serve(); });
  }

  ~FaultPeer() {
    stop_ = true;
    thread_.join();
    for (auto& [id, c] : connections_) ::close(c.fd);
    for (int fd : {main_, other_port_, other_address_})
      if (fd >= 0) ::close(fd);
  }
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  uint16_t port() const { return port_; }
  uint64_t requests() const { return requests_; }

  // The fault for the next request. kPortUnreachable closes the port now;
  // Reopen() binds it again, or gives false when another socket took the
  // port meanwhile (one of the system's choosing may get any free port).
  void Arm(Fault fault) {
    std::unique_lock lock(mutex_);
    armed_ = fault;
    if (fault == Fault::kPortUnreachable) {
      if (tcp_) throw std::logic_error("a closed port is a UDP fault");
      want_open_ = false;
      changed_.wait(lock, [&] { return main_ < 0; });
    }
  }
  [[nodiscard]] bool Reopen() {
    std::unique_lock lock(mutex_);
    armed_ = Fault::kNone;
    want_open_ = true;
    changed_.wait(lock, [&] { return main_ >= 0 || reopen_failed_; });
    return main_ >= 0;
  }

  // Returns once every request that has arrived is handled and every reply
  // due has gone out (a late UDP reply waits for the next request), so that
  // what the last command left behind is in the client's socket before the
  // next one starts.
  void WaitQuiet() {
    const auto give_up = SteadyClock::now() + std::chrono::seconds(2);
    while (SteadyClock::now() < give_up) {
      {
        std::lock_guard lock(mutex_);
        if (scheduled_.empty()) {
          std::vector<pollfd> fds = Watched();
          if (::poll(fds.data(), fds.size(), 0) == 0) return;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Forgets a held late reply (between the cells of a test).
  void DropHeld() {
    std::lock_guard lock(mutex_);
    held_.reset();
  }

  uint16_t Word(uint32_t i) {
    std::lock_guard lock(mutex_);
    return plc_.memory.Word(*sim::FindDevice(std::string_view("D")), i);
  }
  bool Bit(uint32_t i) {
    std::lock_guard lock(mutex_);
    return plc_.memory.Bit(*sim::FindDevice(std::string_view("M")), i) != 0;
  }

 private:
  struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;
  };
  // Where a reply goes: a UDP address, or a TCP connection.
  struct Destination {
    sockaddr_storage to{};
    socklen_t to_len = 0;
    uint64_t connection = 0;
  };
  struct Scheduled {
    Destination dest;
    std::vector<uint8_t> bytes;
  };

  static int Bind(int type, const char* address, uint16_t port, uint16_t* bound) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("bind ") + address + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound != nullptr) *bound = ntohs(a.sin_port);
    return fd;
  }

  // The descriptors the thread serves (under the mutex).
  std::vector<pollfd> Watched() const {
    std::vector<pollfd> fds;
    for (int fd : {main_, other_port_, other_address_})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    for (const auto& [id, c] : connections_) fds.push_back({c.fd, POLLIN, 0});
    return fds;
  }

  void Serve() {
    std::vector<uint8_t> buffer(70000);
    while (!stop_) {
      std::vector<pollfd> fds;
      int wait_ms = 5;
      {
        std::lock_guard lock(mutex_);
        if (!want_open_ && main_ >= 0) {
          ::close(main_);
          main_ = -1;
          changed_.notify_all();
        } else if (want_open_ && main_ < 0 && !reopen_failed_) {
          try {
            main_ = Bind(SOCK_DGRAM, "127.0.0.1", port_, nullptr);
          } catch (const std::runtime_error&) {
            reopen_failed_ = true;  // another socket took the port meanwhile
          }
          changed_.notify_all();
        }
        const auto now = SteadyClock::now();
        while (!scheduled_.empty() && scheduled_.begin()->first <= now) {
          Send(scheduled_.begin()->second.dest, scheduled_.begin()->second.bytes, main_);
          scheduled_.erase(scheduled_.begin());
        }
        if (!scheduled_.empty()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              scheduled_.begin()->first - now);
          wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()) + 1);
        }
        fds = Watched();
      }
      if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
      std::lock_guard lock(mutex_);
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == main_ && tcp_) {
          Accept();
        } else if (p.fd == main_) {
          ReadDatagrams(buffer);
        } else if (p.fd == other_port_ || p.fd == other_address_) {
          // Nothing is sent to these; whatever comes is dropped.
          for (int i = 0; i < 16; ++i)
            if (::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) < 0 && errno == EAGAIN)
              break;
        } else {
          ReadStream(p.fd, buffer);
        }
      }
    }
  }

  void ReadDatagrams(std::vector<uint8_t>& buffer) {
    for (;;) {
      Destination from;
      from.to_len = sizeof(from.to);
      const ssize_t n = ::recvfrom(main_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.to), &from.to_len);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) continue;  // an ICMP error from an earlier reply: consumed
      OnRequest(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), from);
    }
  }

  void Accept() {
    const int fd = ::accept4(main_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connections_[next_connection_++].fd = fd;
  }

  void ReadStream(int fd, std::vector<uint8_t>& buffer) {
    uint64_t id = 0;
    for (const auto& [i, c] : connections_)
      if (c.fd == fd) id = i;
    if (id == 0) return;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return CloseConnection(id, false);
    Connection& c = connections_[id];
    c.in.insert(c.in.end(), buffer.begin(), buffer.begin() + n);
    for (;;) {
      const auto it = connections_.find(id);
      if (it == connections_.end()) return;  // a fault closed it
      std::vector<uint8_t>& in = it->second.in;
      // A request that ends the stream is not answered here: the client's
      // tests send none.
      const sim::StreamCut cut = sim::CutRequest(frame_, code_, in.data(), in.size());
      if (cut.last) return CloseConnection(id, false);
      const size_t size = cut.size;
      if (size == 0 || size > in.size()) return;
      std::vector<uint8_t> request(in.begin(), in.begin() + static_cast<ptrdiff_t>(size));
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(size));
      Destination dest;
      dest.connection = id;
      OnRequest(std::move(request), dest);
    }
  }

  void CloseConnection(uint64_t id, bool reset) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(it->second.fd);
    connections_.erase(it);
  }

  void Send(const Destination& dest, const std::vector<uint8_t>& bytes, int from) {
    if (dest.connection != 0) {
      const auto it = connections_.find(dest.connection);
      if (it != connections_.end()) ::send(it->second.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    if (from < 0) return;
    ::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dest.to),
             dest.to_len);
  }

  void OnRequest(std::vector<uint8_t> request, const Destination& from) {
    ++requests_;
    const Fault fault = armed_;
    armed_ = Fault::kNone;
    const int forced = fault != Fault::kEndCode    ? -1
                       : frame_ == sim::Frame::k1E ? kFaultEndCode1E
                                                   : kFaultEndCodeMc;
    std::vector<uint8_t> reply =
        sim::HandleRequest(frame_, code_, request.data(), request.size(), plc_, forced);
    const auto now = SteadyClock::now();
    // A late reply comes just before the next request's own, which follows
    // a little later: the client's wait sees the late one first.
    auto at = now;
    if (held_) {
      Send(held_->dest, held_->bytes, main_);
      held_.reset();
      at = now + late_gap_;
    }
    auto deliver = [&](std::vector<uint8_t> bytes) {
      if (at == now) {
        Send(from, bytes, main_);
      } else {
        scheduled_.insert({at, Scheduled{from, std::move(bytes)}});
      }
    };
    if (reply.empty()) return;
    const std::vector<uint8_t> previous = std::exchange(last_reply_, reply);
    const std::vector<uint8_t> half(reply.begin(),
                                    reply.begin() + static_cast<ptrdiff_t>((reply.size() + 1) / 2));
    switch (fault) {
      case Fault::kNone:
      case Fault::kEndCode:
      case Fault::kPortUnreachable:
        return deliver(reply);
      case Fault::kNoReply:
        return;
      case Fault::kLate:
        if (tcp_) {
          scheduled_.insert({now + late_by_, Scheduled{from, reply}});
        } else {
          held_ = Scheduled{from, reply};
        }
        return;
      case Fault::kDuplicate:
        deliver(reply);
        scheduled_.insert({at + std::chrono::milliseconds(5), Scheduled{from, reply}});
        return;
      case Fault::kOtherPort:
        return Send(from, reply, other_port_);
      case Fault::kOtherAddress:
        return Send(from, reply, other_address_);
      case Fault::kTruncated:
        return deliver(half);
      case Fault::kOversized:
        reply.resize(40000, 0);
        return deliver(reply);
      case Fault::kWrongCode:
        sim::BumpReplyCode(code_, reply);
        return deliver(reply);
      case Fault::kResetMidReply:
      case Fault::kCloseMidReply:
        Send(from, half, main_);
        return CloseConnection(from.connection, fault == Fault::kResetMidReply);
      case Fault::kGarbage:
        return deliver(std::vector<uint8_t>(32, 0x55));
      case Fault::kTwoReplies:
        reply.insert(reply.end(), previous.begin(), previous.end());
        return deliver(reply);
    }
  }

  const sim::Frame frame_;
  const sim::Code code_;
  const bool tcp_;
  const std::chrono::milliseconds late_by_;
  const std::chrono::milliseconds late_gap_;
  sim::Plc plc_;
  int main_ = -1;  // the UDP socket, or the TCP listener
  int other_port_ = -1;
  int other_address_ = -1;
  uint16_t port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool want_open_ = true;
  bool reopen_failed_ = false;
  Fault armed_ = Fault::kNone;
  std::optional<Scheduled> held_;
  std::vector<uint8_t> last_reply_;
  std::multimap<SteadyClock::time_point, Scheduled> scheduled_;
  std::map<uint64_t, Connection> connections_;
  uint64_t next_connection_ = 1;
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_FAULT_PEER_H_
