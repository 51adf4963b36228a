// A UDP relay between a client and a PLC (a simulator) on loopback that
// misbehaves as networks and gateways do: it passes every request on and
// every reply back, and then sends each reply again after a random delay,
// or puts a stray datagram before each reply. The client sees the relay's
// port as the PLC's. It measures how late each copy actually left, so that
// a test can tell copies within a bound from those past it even when a
// loaded machine wakes the relay late.
#ifndef RAVODUR_TESTS_COPYING_RELAY_H_
#define RAVODUR_TESTS_COPYING_RELAY_H_

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "tests/udp_peer.h"

namespace ravodur::testing {

struct RelayOptions {
  // Each reply is sent again this long after it (uniform); off when
  // copy_max is zero.
  std::chrono::microseconds copy_min{0}, copy_max{0};
  // A datagram that is no reply, sent just before each reply.
  std::vector<uint8_t> stray_before_reply;
  // Copies that left at least this long after their reply are counted as
  // past the bound under test.
  std::chrono::microseconds bound{0};
};

class CopyingRelay {
 public:
  CopyingRelay(uint16_t plc_port, RelayOptions options)
      : options_(std::move(options)), random_(std::random_device{}()) {
    sockaddr_in plc{};
    plc.sin_family = AF_INET;
    plc.sin_port = htons(plc_port);
    plc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(toward_plc_.fd(), reinterpret_cast<sockaddr*>(&plc), sizeof(plc));
    thread_ = std::thread([this] { Serve(); });
  }
  ~CopyingRelay() {
    stop_ = true;
    thread_.join();
  }
  CopyingRelay(const CopyingRelay&) = delete;
  CopyingRelay& operator=(const CopyingRelay&) = delete;

  uint16_t port() const { return toward_client_.port(); }
  int copies() const { return copies_; }
  int copies_past_bound() const { return past_bound_; }
  // Stops copying; copies already due still leave.
  void StopCopying() { copying_ = false; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Copy {
    Clock::time_point due, reply_sent;
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t to_len;
  };

  void Serve() {
    std::vector<uint8_t> buffer(65536);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    while (!stop_) {
      int wait_ms = 20;
      if (!due_.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due_.front().due - Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
      }
      pollfd p[2] = {{toward_client_.fd(), POLLIN, 0}, {toward_plc_.fd(), POLLIN, 0}};
      // Copies are due within a millisecond's tick: spin the last one.
      ::poll(p, 2, wait_ms > 1 ? wait_ms - 1 : 0);
      SendDueCopies();
      if (p[0].revents & POLLIN) {
        client_len = sizeof(client);
        const ssize_t n = ::recvfrom(toward_client_.fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) ::send(toward_plc_.fd(), buffer.data(), static_cast<size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(toward_plc_.fd(), buffer.data(), buffer.size(), 0);
        if (n <= 0 || client_len == 0) continue;
        std::vector<uint8_t> reply(buffer.begin(), buffer.begin() + n);
        if (!options_.stray_before_reply.empty())
          toward_client_.SendTo(options_.stray_before_reply, client, client_len);
        toward_client_.SendTo(reply, client, client_len);
        const auto sent = Clock::now();
        if (copying_ && options_.copy_max.count() > 0) {
          std::uniform_int_distribution<int64_t> delay(options_.copy_min.count(),
                                                       options_.copy_max.count());
          Copy c{sent + std::chrono::microseconds(delay(random_)), sent, std::move(reply), client,
                 client_len};
          // Kept in the order they are due.
          const auto at = std::upper_bound(due_.begin(), due_.end(), c.due,
                                           [](auto t, const Copy& x) { return t < x.due; });
          due_.insert(at, std::move(c));
        }
      }
    }
  }

  void SendDueCopies() {
    while (!due_.empty() && due_.front().due <= Clock::now()) {
      const Copy& c = due_.front();
      toward_client_.SendTo(c.bytes, c.to, c.to_len);
      if (Clock::now() - c.reply_sent >= options_.bound) ++past_bound_;
      ++copies_;
      due_.pop_front();
    }
  }

  RelayOptions options_;
  UdpSocket toward_client_;
  UdpSocket toward_plc_;
  std::mt19937_64 random_;
  std::deque<Copy> due_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> copying_{true};
  std::atomic<int> copies_{0};
  std::atomic<int> past_bound_{0};
  std::thread thread_;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COPYING_RELAY_H_
