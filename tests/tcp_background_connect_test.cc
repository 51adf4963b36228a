// The TCP endpoint's background connect under the exchange's non-blocking
// face: the request goes out once the connection is made, a refused connect
// is a socket error, and one that never completes ends at the deadline
// with the socket closed. With the poll pump, the endpoint alone (it waits
// by itself) and beside another source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/exchange.h"
#include "ravodur/host.h"
#include "tests/loopback_port.h"
#include "tests/unanswered_tcp_port.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {
namespace {

using Bytes = std::vector<uint8_t>;

// A loopback listener served from the test's own thread: answers whatever
// arrives with "ok".
class AnsweringPeer {
 public:
  AnsweringPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    port_ = testing::BindLoopback(listener_);
    ::listen(listener_, 4);
  }
  ~AnsweringPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void Serve() {
    if (conn_ < 0) conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn_ < 0) return;
    uint8_t buffer[256];
    const ssize_t n = ::recv(conn_, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    received.insert(received.end(), buffer, buffer + n);
    ::send(conn_, "ok", 2, MSG_NOSIGNAL);
  }
  Bytes received;

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// A port bound but not listening: connects to it are refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::BindLoopback(fd_);
  }
  ~RefusingPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Another source on the pump, never ready: the pump then polls them all.
class IdleSource final : public EventSource {
 public:
  IdleSource() { ::pipe(fds_); }
  ~IdleSource() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Descriptor() const override { return fds_[0]; }
  void HandleReady() override {}

 private:
  int fds_[2];
};

class AnyReply final : public exchange::ReplyRule {
 public:
  exchange::Judgement Judge(std::span<const uint8_t>) const override { return {}; }
};

enum class Peer { kAnswers, kRefuses, kNeverAccepts };

struct Case {
  Peer peer;
  bool alone;
};

class TcpBackgroundConnect : public ::testing::TestWithParam<Case> {};

TEST_P(TcpBackgroundConnect, EndsAsThePeerDoes) {
  const Case c = GetParam();
  AnsweringPeer answering;
  RefusingPort refusing;
  testing::UnansweredTcpPort unanswered;
  const uint16_t port = c.peer == Peer::kAnswers   ? answering.port()
                        : c.peer == Peer::kRefuses ? refusing.port()
                                                   : unanswered.port();
  auto pump = MakePollEventPump();
  IdleSource idle;
  if (!c.alone) pump->Watch(&idle);
  auto clock = MakeMonotonicClock();
  // A connect that waited would stop in Start for far longer than the
  // exchange's 300 ms.
  auto link = MakeTcpEndpoint(*pump, std::chrono::seconds(30), TcpConnect::kInBackground);
  link->RemoteHost("127.0.0.1");
  link->RemotePort(port);
  exchange::Exchange x(*link, *clock);
  AnyReply rule;
  const Bytes request = {1, 2, 3};
  x.Start(request, rule, 0.3);
  while (x.Advance() == exchange::Outcome::kPending) {
    pump->RunOnce(std::chrono::milliseconds(10));
    answering.Serve();
  }
  const auto* source = dynamic_cast<const EventSource*>(link.get());
  switch (c.peer) {
    case Peer::kAnswers:
      ASSERT_EQ(x.result().outcome, exchange::Outcome::kReply);
      EXPECT_EQ(x.result().reply, Bytes({'o', 'k'}));
      EXPECT_EQ(answering.received, request);
      EXPECT_GE(source->Descriptor(), 0);
      break;
    case Peer::kRefuses:
      ASSERT_EQ(x.result().outcome, exchange::Outcome::kSocketError);
      EXPECT_EQ(x.result().error_number, ECONNREFUSED);
      EXPECT_LT(source->Descriptor(), 0);
      break;
    case Peer::kNeverAccepts:
      ASSERT_EQ(x.result().outcome, exchange::Outcome::kNoReply);
      EXPECT_LT(source->Descriptor(), 0);
      break;
  }
  if (!c.alone) pump->Unwatch(&idle);
}

// A host's own loop, which knows the link only as an EventSource: what the
// source asks for at each Watch.
class RecordingPump final : public EventPump {
 public:
  explicit RecordingPump(EventPump& inner) : inner_(inner) {}
  void Watch(EventSource* source) override {
    interests.push_back(source->Interests());
    inner_.Watch(source);
  }
  void Unwatch(EventSource* source) override { inner_.Unwatch(source); }
  void RunOnce(std::chrono::milliseconds max_wait) override { inner_.RunOnce(max_wait); }
  std::vector<unsigned> interests;

 private:
  EventPump& inner_;
};

TEST(TcpBackgroundConnectInterests, AHostLoopSeesTheLinkWaitForWritabilityUntilConnected) {
  AnsweringPeer answering;
  auto poll = MakePollEventPump();
  RecordingPump pump(*poll);
  auto clock = MakeMonotonicClock();
  auto link = MakeTcpEndpoint(pump, std::chrono::seconds(30), TcpConnect::kInBackground);
  EXPECT_TRUE(link->CarriesStream());
  link->RemoteHost("127.0.0.1");
  link->RemotePort(answering.port());
  exchange::Exchange x(*link, *clock);
  AnyReply rule;
  const Bytes request = {1, 2, 3};
  x.Start(request, rule, 5);
  while (x.Advance() == exchange::Outcome::kPending) {
    pump.RunOnce(std::chrono::milliseconds(10));
    answering.Serve();
  }
  ASSERT_EQ(x.result().outcome, exchange::Outcome::kReply);
  ASSERT_GE(pump.interests.size(), 2u);
  EXPECT_NE(pump.interests.front() & EventSource::kWritable, 0u) << "while connecting";
  EXPECT_EQ(pump.interests.back() & EventSource::kWritable, 0u) << "once connected";
  EXPECT_NE(pump.interests.back() & EventSource::kReadable, 0u);
}

std::string Name(const Case& c) {
  static const char* const kPeer[] = {"Answers", "Refuses", "NeverAccepts"};
  return std::string(kPeer[int(c.peer)]) + (c.alone ? "Alone" : "BesideAnother");
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << Name(c);
}
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return Name(info.param);
}

INSTANTIATE_TEST_SUITE_P(, TcpBackgroundConnect,
                         ::testing::Values(Case{Peer::kAnswers, true}, Case{Peer::kAnswers, false},
                                           Case{Peer::kRefuses, true}, Case{Peer::kRefuses, false},
                                           Case{Peer::kNeverAccepts, true},
                                           Case{Peer::kNeverAccepts, false}),
                         CaseName);

}  // namespace
}  // namespace ravodur
