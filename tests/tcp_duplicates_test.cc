// A TCP peer that sends replies twice, against the exchange on a stream
// whose frame carries no serial number (1E, 3E): nothing in a reply says
// which request it answers, so the exchange renews the connection at the
// first sign of an extra reply (one between requests, or two in one wait)
// and then trusts the new one: once the peer stops duplicating, the
// connection is kept. A copy that lands inside a wait is taken; see the
// hazard stated in ravodur/client.h. Every core is busy.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exchange/exchange.h"
#include "ravodur/host.h"
#include "tests/busy_cores.h"
#include "tests/loopback_port.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Replies echo their 4-byte request.
class EchoRule final : public exchange::ReplyRule {
 public:
  exchange::Cut CutReply(std::span<const uint8_t> received) const override {
    if (received.size() < 4) return {exchange::Cut::Kind::kNeedMore, 0, {}};
    return {exchange::Cut::Kind::kComplete, 4, {}};
  }
  exchange::Judgement Judge(std::span<const uint8_t>) const override { return {}; }
};

// Echoes each 4-byte request on its connection. With copies on, sends each
// reply again 1-50 ms later.
class DuplicatingPeer {
 public:
  DuplicatingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::BindLoopback(listener_);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DuplicatingPeer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, c] : connections_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Until every copy made has left (a loaded machine may send one late),
  // and a moment for it to arrive.
  void AwaitCopies() const {
    for (int waited = 0; copies_gone < copies_made && waited < 5000; ++waited)
      std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::atomic<bool> copies{false};
  std::atomic<int> copies_made{0}, copies_gone{0};  // gone: sent, or the connection closed

 private:
  struct Later {
    Clock::time_point due;
    int fd;
    std::vector<uint8_t> bytes;
  };
  struct Connection {
    std::vector<uint8_t> in;
  };

  void Serve() {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> late_ms(1, 50);
    while (!stop_) {
      std::vector<pollfd> p{{listener_, POLLIN, 0}};
      for (auto& [fd, c] : connections_) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 1);
      const auto now = Clock::now();
      for (auto it = later_.begin(); it != later_.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        if (connections_.count(it->fd)) Send(it->fd, it->bytes);
        it = later_.erase(it);
        ++copies_gone;
      }
      if (p[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        if (fd >= 0) connections_[fd];
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int fd = p[i].fd;
        uint8_t buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
          ::close(fd);
          connections_.erase(fd);
          continue;
        }
        Connection& c = connections_[fd];
        c.in.insert(c.in.end(), buf, buf + n);
        while (c.in.size() >= 4) {
          std::vector<uint8_t> reply(c.in.begin(), c.in.begin() + 4);
          c.in.erase(c.in.begin(), c.in.begin() + 4);
          // Decided before the reply leaves: the client may change it as
          // soon as the reply is in.
          const bool copy = copies;
          Send(fd, reply);
          if (copy) {
            later_.push_back({Clock::now() + milliseconds(late_ms(random)), fd, reply});
            ++copies_made;
          }
        }
      }
    }
  }

  static void Send(int fd, const std::vector<uint8_t>& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, Connection> connections_;
  std::deque<Later> later_;
  std::thread thread_;
};

struct TcpLink {
  std::unique_ptr<ravodur::Clock> clock = MakeMonotonicClock();
  std::unique_ptr<EventPump> pump = MakePollEventPump();
  std::unique_ptr<Endpoint> link = MakeTcpEndpoint(*pump, milliseconds(1000));
  exchange::Exchange exchange{*link, *clock};
  EchoRule rule;
  uint32_t next = 0;

  explicit TcpLink(uint16_t port) {
    link->RemotePort(port);
    link->RemoteHost("127.0.0.1");
    link->Protocol(Endpoint::kTcp);
  }
  ~TcpLink() { link->Close(); }

  enum class Read { kRight, kWrong, kFailed };
  Read One() {
    ++next;
    const std::vector<uint8_t> request{uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16),
                                       uint8_t(next >> 24)};
    const exchange::Result& r = exchange.Run(*pump, request, rule, 10);
    if (r.outcome != exchange::Outcome::kReply) return Read::kFailed;
    return r.reply == request ? Read::kRight : Read::kWrong;
  }
};

TEST(TcpDuplicates, AfterThePeerStopsDuplicatingTheConnectionIsKept) {
  DuplicatingPeer peer;
  TcpLink t(peer.port());
  testing::BusyCores busy;
  peer.copies = true;
  for (int i = 0; i < 400; ++i) {
    t.One();
    // Paced, so that copies come both between requests and in the waits.
    if (i % 4 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GT(t.exchange.counters().stream_resets, 0u);

  peer.copies = false;
  peer.AwaitCopies();
  t.One();
  const uint64_t resets = t.exchange.counters().stream_resets;
  const uint64_t link = t.exchange.LinkId();
  for (int i = 0; i < 400; ++i) ASSERT_EQ(t.One(), TcpLink::Read::kRight);
  EXPECT_EQ(t.exchange.counters().stream_resets, resets) << "reconnects after the peer stopped";
  EXPECT_EQ(t.exchange.LinkId(), link);
}

// A stale copy that comes while nothing waits is never taken: the next
// request starts on a new connection. (One that comes inside the wait,
// before the right reply, is taken: see the hazard in ravodur/client.h.)
TEST(TcpDuplicates, ACopyBetweenRequestsRenewsTheConnectionBeforeTheNextRead) {
  DuplicatingPeer peer;
  TcpLink t(peer.port());
  peer.copies = true;
  ASSERT_EQ(t.One(), TcpLink::Read::kRight);
  peer.copies = false;
  const uint64_t before = t.exchange.LinkId();
  peer.AwaitCopies();
  ASSERT_EQ(peer.copies_made, 1);
  t.exchange.Drain(*t.pump, t.rule);
  EXPECT_NE(t.exchange.LinkId(), before)
      << "the connection that delivered a copy was kept; stale "
      << t.exchange.counters().stale_drained << " replaced " << t.exchange.counters().replaced
      << " copies " << peer.copies_made << "/" << peer.copies_gone;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.One(), TcpLink::Read::kRight);
}

}  // namespace
}  // namespace ravodur
