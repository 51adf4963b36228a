// The exchange core's non-blocking face: many exchanges in flight from one
// thread, driven by one epoll loop that also runs the loopback responders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/exchange.h"
#include "ravodur/endpoint.h"
#include "ravodur/host.h"
#include "tests/loopback_port.h"

namespace ravodur {
namespace {

// The host's loop: an epoll set that watches the exchanges' sockets.
class EpollLoop : public EventPump {
 public:
  // The set is shared by responders and endpoints, each registered with its own pointer as the
  // tag, so the test's loop can dispatch an event by its tag alone.
  EpollLoop() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~EpollLoop() override { close(epfd_); }
  void Watch(EventSource* source) override { Add(source->Descriptor(), source); }
  void Unwatch(EventSource* source) override {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, source->Descriptor(), nullptr);
  }
  // Does nothing: the test blocks in epoll_wait on fd() itself, so nothing may rely on RunOnce to
  // wait or to deliver.
  void RunOnce(std::chrono::milliseconds) override {}
  void Add(int fd, void* tag) {
    epoll_event ev{};
    // Level-triggered, so a socket not fully drained in one pass is reported again on the next
    // epoll_wait.
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }
  int fd() const { return epfd_; }

 private:
  int epfd_;
};

// A loopback PLC that answers a word read with its own number, or not at all.
struct Responder {
  explicit Responder(uint16_t word, bool silent) : word(word), silent(silent) {
    // Non-blocking, so the receive loop in Answer ends once the queue is empty instead of blocking
    // the single thread.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    port = testing::BindLoopback(fd);
  }
  ~Responder() { close(fd); }
  void Answer() {
    uint8_t request[64];
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    while (recvfrom(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &len) >
           0) {
      if (silent) continue;
      // The word goes low byte first: word 1003 (0x03EB) gives 81 00 EB 03.
      const uint8_t reply[] = {0x81, 0x00, static_cast<uint8_t>(word),
                               static_cast<uint8_t>(word >> 8)};
      sendto(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd;
  uint16_t port;
  uint16_t word;
  bool silent;
};

class WordReadRule final : public exchange::ReplyRule {
 public:
  // Under two bytes or a first byte other than 0x81 is a bad reply; a nonzero second byte is an
  // end code; otherwise the data starts at byte 2, so a Responder reply yields 2 data bytes.
  exchange::Judgement Judge(std::span<const uint8_t> reply) const override {
    exchange::Judgement j;
    if (reply.size() < 2 || reply[0] != 0x81) {
      j.kind = exchange::Judgement::Kind::kBadReply;
    } else if (reply[1] != 0x00) {
      j.kind = exchange::Judgement::Kind::kEndCode;
      j.end_code = {reply[1]};
    } else {
      j.data_offset = 2;
    }
    return j;
  }
};

TEST(ExchangeCore, AHundredExchangesInFlightOnOneThreadWithOneEpollLoop) {
  constexpr int kCount = 100;
  auto clock = MakeMonotonicClock();
  EpollLoop loop;
  std::vector<std::unique_ptr<Responder>> responders;
  std::vector<std::unique_ptr<Endpoint>> links;
  std::vector<std::unique_ptr<exchange::Exchange>> exchanges;
  const WordReadRule rule;
  const std::vector<uint8_t> request = {0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0x20, 0x44, 1, 0};
  for (int i = 0; i < kCount; ++i) {
    // Every tenth PLC stays silent: its exchange ends at its deadline.
    responders.push_back(std::make_unique<Responder>(static_cast<uint16_t>(1000 + i), i % 10 == 9));
    loop.Add(responders.back()->fd, responders.back().get());
    links.push_back(MakeUdpEndpoint(loop));
    links.back()->RemoteHost("127.0.0.1");
    links.back()->RemotePort(responders.back()->port);
    links.back()->Protocol(Endpoint::kUdp);
    exchanges.push_back(std::make_unique<exchange::Exchange>(*links.back(), *clock));
  }
  for (auto& e : exchanges) e->Start(request, rule, 0.5);
  int in_flight = 0;
  for (auto& e : exchanges) in_flight += e->pending() ? 1 : 0;
  EXPECT_EQ(in_flight, kCount) << "every request is out before any reply is read";

  // One loop: readable responders answer, readable links deliver, and every
  // pending exchange is advanced (judged, or checked against its deadline).
  int pending = kCount;
  while (pending > 0) {
    // Waits no longer than the nearest deadline, capped at 1 s; the added 1 ms keeps a deadline
    // under 1 ms from becoming a zero-time poll, e.g. 0.2004 s gives 201 ms.
    double next = 1.0;
    for (auto& e : exchanges)
      if (e->pending()) next = std::min(next, e->TimeLeft());
    epoll_event events[64];
    const int n = epoll_wait(loop.fd(), events, 64, static_cast<int>(next * 1000) + 1);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      bool is_responder = false;
      for (auto& r : responders) {
        if (r.get() == tag) {
          r->Answer();
          is_responder = true;
        }
      }
      // Any tag that is not a responder was registered through Watch by an endpoint, whose
      // HandleReady hands the datagram to its exchange.
      if (!is_responder) static_cast<EventSource*>(tag)->HandleReady();
    }
    pending = 0;
    for (auto& e : exchanges)
      if (e->pending() && e->Advance() == exchange::Outcome::kPending) ++pending;
  }

  for (int i = 0; i < kCount; ++i) {
    const exchange::Result& r = exchanges[i]->result();
    if (i % 10 == 9) {
      EXPECT_EQ(r.outcome, exchange::Outcome::kNoReply) << i;
      continue;
    }
    ASSERT_EQ(r.outcome, exchange::Outcome::kReply) << i;
    ASSERT_EQ(r.data().size(), 2u) << i;
    // Each responder answers with its own 1000 + i, so a reply delivered to the wrong exchange
    // would show here.
    EXPECT_EQ(r.data()[0] | (r.data()[1] << 8), 1000 + i) << "each reply is its own PLC's";
  }
}

}  // namespace
}  // namespace ravodur
