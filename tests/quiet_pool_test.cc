// Late and duplicated replies over UDP with the local port the system's
// choice, against a relay that sends every reply again after a random delay
// that crosses the next requests, with every core busy. The pool's bound:
// a copy that comes within the quiet time (5 ms) of its exchange is drained
// before its socket sends again; only one later than that can be taken.
// Reads go to many addresses in turn, each holding its own value, so a copy
// taken for a later reply shows as another address's data.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "exchange/exchange.h"
#include "ravodur/client.h"
#include "ravodur/endpoint.h"
#include "ravodur/kerrow.h"
#include "tests/busy_cores.h"
#include "tests/copying_relay.h"
#include "tests/running_simulator.h"
#include "tests/udp_peer.h"

namespace ravodur {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kAddresses = 97;
constexpr microseconds kQuiet = QuietPool{}.quiet;

uint16_t ValueAt(int address) {
  return static_cast<uint16_t>(1000 + address);
}

std::unique_ptr<sim::Simulator> PlcWithValues(sim::Frame frame) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = frame;
  auto plc = testing::StartSimulator(o);
  for (int a = 0; a < kAddresses; ++a) plc->SetWord('D', a, ValueAt(a));
  return plc;
}

// Reads one word of an address; false when the read failed.
using ReadOne = std::function<bool(int address, uint16_t& value)>;

struct Tally {
  int right = 0, wrong = 0, failed = 0;
};

Tally ReadInTurn(const ReadOne& read, int reads) {
  Tally t;
  for (int i = 0; i < reads; ++i) {
    const int address = (i * 7) % kAddresses;
    uint16_t value = 0;
    if (!read(address, value)) {
      ++t.failed;
    } else if (value == ValueAt(address)) {
      ++t.right;
    } else {
      ++t.wrong;
    }
  }
  return t;
}

struct Face {
  const char* name;
  sim::Frame frame;
  // Reads through the face from a client aimed at port, local port local.
  std::function<Tally(uint16_t port, int32_t local, int reads)> run;
};

Tally ClientReads(Frame frame, uint16_t port, int32_t local, int reads) {
  ClientOptions o;
  o.port = port;
  o.frame = frame;
  o.local_port = local;
  o.timeout = milliseconds(10000);
  Client client(o);
  return ReadInTurn(
      [&](int address, uint16_t& value) {
        try {
          value = client.ReadWords("D" + std::to_string(address), 1).at(0);
          return true;
        } catch (const PlcError&) {
          return false;
        }
      },
      reads);
}

const Face kFaces[] = {
    {"Kerrow 1E", sim::Frame::k1E,
     [](uint16_t port, int32_t local, int reads) {
       Kerrow k;
       k.AcpuWait(5);
       k.InitUDP("127.0.0.1", port, local);
       return ReadInTurn(
           [&](int address, uint16_t& value) {
             if (k.ReadWordCmd("D" + std::to_string(address), 1) != 1) return false;
             value = static_cast<uint16_t>(k.ReadWord(1));
             return true;
           },
           reads);
     }},
    {"Client 1E", sim::Frame::k1E,
     [](uint16_t port, int32_t local, int reads) {
       return ClientReads(Frame::k1E, port, local, reads);
     }},
    {"Client 3E", sim::Frame::k3E,
     [](uint16_t port, int32_t local, int reads) {
       return ClientReads(Frame::k3E, port, local, reads);
     }},
};

TEST(QuietPool, ACopyWithinTheQuietTimeNeverReachesALaterRequest) {
  for (const Face& face : kFaces) {
    SCOPED_TRACE(face.name);
    auto plc = PlcWithValues(face.frame);
    testing::RelayOptions r;
    // Up to the bound itself: most copies cross several later requests.
    r.copy_max = kQuiet;
    r.bound = kQuiet;
    testing::CopyingRelay relay(plc->port(), r);
    testing::BusyCores busy;
    const Tally t = face.run(relay.port(), 0, 3000);
    EXPECT_EQ(t.failed, 0);
    // A loaded machine may send a copy later than planned: only those past
    // the bound may be taken.
    EXPECT_LE(t.wrong, relay.copies_past_bound())
        << "another address's data from a copy within the quiet time; copies " << relay.copies();
    EXPECT_GT(relay.copies(), 2000);
  }
}

// The same relay against one socket (a fixed local port) gives wrong data:
// what the test above guards against is there to be caught.
TEST(QuietPool, OneSocketForEveryRequestTakesCopiesForLaterReplies) {
  auto plc = PlcWithValues(sim::Frame::k3E);
  testing::RelayOptions r;
  r.copy_max = kQuiet;
  testing::CopyingRelay relay(plc->port(), r);
  const uint16_t fixed = testing::ClosedPort();
  const Tally t = kFaces[2].run(relay.port(), fixed, 1000);
  EXPECT_GT(t.wrong, 0);
}

// --- The identity of the link -------------------------------------------

// Echoes each request, except one that says "silent".
class EchoRule final : public exchange::ReplyRule {
 public:
  exchange::Cut CutReply(std::span<const uint8_t> received) const override {
    if (received.size() < 4) return {exchange::Cut::Kind::kNeedMore, 0, {}};
    return {exchange::Cut::Kind::kComplete, 4, {}};
  }
  exchange::Judgement Judge(std::span<const uint8_t>) const override { return {}; }
};

void EchoUnlessSilent(const testing::UdpPeer::Request& r, const testing::UdpSocket& s) {
  if (std::string(r.data.begin(), r.data.end()) != "silent") s.SendTo(r.data, r.from, r.from_len);
}

struct LinkUnderTest {
  std::unique_ptr<Clock> clock = MakeMonotonicClock();
  std::unique_ptr<EventPump> pump = MakePollEventPump();
  std::unique_ptr<Endpoint> link;
  std::unique_ptr<exchange::Exchange> exchange;
  EchoRule rule;

  LinkUnderTest(uint16_t port, int32_t local, const QuietPool& pool = {})
      : link(MakeUdpEndpoint(*pump, pool)) {
    link->LocalPort(local);
    link->RemotePort(port);
    link->RemoteHost("127.0.0.1");
    link->Protocol(Endpoint::kUdp);
    exchange = std::make_unique<exchange::Exchange>(*link, *clock);
  }
  ~LinkUnderTest() { link->Close(); }

  // A reply is waited for long enough for any load; a silent request
  // times out soon, as it will whatever the load.
  exchange::Outcome Send(const std::string& text) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    exchange->Start(bytes, rule, text == "silent" ? 0.02 : 10.0);
    return exchange->Wait(*pump).outcome;
  }
};

TEST(LinkId, NamesTheSocketTheNextRequestLeavesFrom) {
  testing::UdpPeer peer(EchoUnlessSilent);
  LinkUnderTest t(peer.port(), 0);
  std::map<uint64_t, uint16_t> port_of;
  std::map<uint16_t, uint64_t> id_of;
  std::set<uint64_t> retired;
  for (int i = 0; i < 400; ++i) {
    const bool silent = i % 50 == 49;
    // Both faces: Drain runs the pump, Prepare does not.
    if (i % 2 == 0) {
      t.exchange->Drain(*t.pump, t.rule);
    } else {
      t.exchange->Prepare(t.rule);
    }
    const uint64_t id = t.exchange->LinkId();
    ASSERT_EQ(retired.count(id), 0u) << "a retired socket sent again";
    const auto outcome = t.Send(silent ? "silent" : "r" + std::to_string(1000 + i));
    ASSERT_EQ(outcome, silent ? exchange::Outcome::kNoReply : exchange::Outcome::kReply);
    const uint16_t port = peer.last_sender_port();
    // One identity, one port, for as long as the socket lives.
    EXPECT_TRUE(port_of.emplace(id, port).first->second == port) << "request " << i;
    EXPECT_TRUE(id_of.emplace(port, id).first->second == id) << "request " << i;
    if (silent) retired.insert(id);
  }
  EXPECT_GT(port_of.size(), 1u) << "requests in quick turn need several quiet sockets";
  EXPECT_LE(port_of.size(), QuietPool{}.max_sockets + retired.size());
}

// At the cap the pool does not grow: a request waits for the socket quiet
// longest, so no socket sends again within the quiet time.
TEST(QuietPool, AtTheCapARequestWaitsForAQuietSocket) {
  std::mutex m;
  std::map<uint16_t, std::chrono::steady_clock::time_point> last_use;
  std::chrono::steady_clock::duration shortest = std::chrono::hours(1);
  testing::UdpPeer peer([&](const testing::UdpPeer::Request& r, const testing::UdpSocket& s) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      const auto [it, first] = last_use.emplace(testing::PortOf(r.from), now);
      if (!first) shortest = std::min(shortest, now - it->second);
      it->second = now;
    }
    s.SendTo(r.data, r.from, r.from_len);
  });
  const QuietPool pool{milliseconds(20), 2};
  LinkUnderTest t(peer.port(), 0, pool);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(t.Send("r" + std::to_string(100 + i)), exchange::Outcome::kReply);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(last_use.size(), 2u);
  // The peer sees a request a little after it leaves, the reply before it
  // arrives: the quiet time, less nothing.
  EXPECT_GE(shortest, pool.quiet);
}

TEST(LinkId, StaysWithAFixedLocalPort) {
  testing::UdpPeer peer(EchoUnlessSilent);
  LinkUnderTest udp(peer.port(), testing::ClosedPort());
  udp.exchange->Prepare(udp.rule);
  const uint64_t fixed = udp.exchange->LinkId();
  for (const char* text : {"abcd", "silent", "efgh"}) {
    udp.Send(text);
    udp.exchange->Drain(*udp.pump, udp.rule);
    EXPECT_EQ(udp.exchange->LinkId(), fixed) << "after " << text;
  }
}

// What a socket received while idle is drained before it sends again, all
// of it: a copy queued behind more strangers' datagrams than one pass of
// the pump reads is not left for the next request.
TEST(QuietPool, ACopyQueuedBehindAFloodOfStrangersIsDrained) {
  testing::UdpPeer peer(EchoUnlessSilent);
  // One socket, so that the second request must reuse the first's.
  LinkUnderTest t(peer.port(), 0, QuietPool{milliseconds(1), 1});
  ASSERT_EQ(t.Send("abcd"), exchange::Outcome::kReply);
  sockaddr_storage client{};
  auto& to = reinterpret_cast<sockaddr_in&>(client);
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.last_sender_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  testing::UdpSocket stranger;
  for (int i = 0; i < 150; ++i) stranger.SendTo({'x', 'x', 'x', 'x'}, client, sizeof(to));
  peer.SendToLastClient({'a', 'b', 'c', 'd'});  // the copy

  ASSERT_EQ(t.Send("efgh"), exchange::Outcome::kReply);
  const std::vector<uint8_t>& reply = t.exchange->result().reply;
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "efgh");
  EXPECT_EQ(peer.last_sender_port(), ntohs(to.sin_port)) << "the same socket sent again";
}

// --- Closing the link -----------------------------------------------------

// Whether a socket of this process or another could bind port now.
bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return free;
}

// Closing the link (a call interrupted, a link dropped after an error) or
// dropping the endpoint must not free the port of a socket that may still
// receive: a socket made next, by any endpoint (a client per call), could
// get it, and with it the late reply. The socket whose request waits is
// held as a timed-out one, the others until quiet (here longer than the
// test); a fixed local port asked for later takes the port all the same.
TEST(QuietPool, CloseKeepsThePortsOfSocketsThatMayStillReceive) {
  struct Case {
    const char* name;
    bool answered;
    bool destroyed;  // the endpoint goes, rather than being closed
  };
  for (const Case& c :
       {Case{"closed, request waiting", false, false}, Case{"closed, answered", true, false},
        Case{"destroyed, request waiting", false, true}, Case{"destroyed, answered", true, true}}) {
    SCOPED_TRACE(c.name);
    testing::UdpPeer peer(EchoUnlessSilent);
    auto t =
        std::make_unique<LinkUnderTest>(peer.port(), 0, QuietPool{std::chrono::seconds(60), 4});
    const std::string text = c.answered ? "abcd" : "silent";
    t->exchange->Start(std::vector<uint8_t>(text.begin(), text.end()), t->rule, 60);
    if (c.answered) {
      ASSERT_EQ(t->exchange->Wait(*t->pump).outcome, exchange::Outcome::kReply);
    }
    for (int waited = 0; peer.requests() == 0 && waited < 5000; ++waited)
      std::this_thread::sleep_for(milliseconds(1));
    const uint16_t port = peer.last_sender_port();
    ASSERT_NE(port, 0);
    if (c.destroyed) {
      t.reset();
      EXPECT_FALSE(PortIsFree(port)) << "closed while it may still receive";
      continue;
    }
    t->link->Close();
    t->exchange->Abandon();
    EXPECT_FALSE(PortIsFree(port)) << "closed while it may still receive";

    t->link->LocalPort(port);
    EXPECT_EQ(t->Send("efgh"), exchange::Outcome::kReply);
    EXPECT_EQ(peer.last_sender_port(), port) << "the fixed port asked for";
  }
}

// --- 4E: a stray datagram before the reply ------------------------------

TEST(StrayDatagram, BeforeAFourEReplyIsDroppedAndTheWaitGoesOn) {
  testing::RelayOptions r;
  r.stray_before_reply = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  for (const Code code : {Code::kBinary, Code::kAscii}) {
    sim::SimulatorOptions o = testing::OnAnyPort();
    o.frame = sim::Frame::k4E;
    o.code = code == Code::kAscii ? sim::Code::kAscii : sim::Code::kBinary;
    auto coded = testing::StartSimulator(o);
    for (int a = 0; a < kAddresses; ++a) coded->SetWord('D', a, ValueAt(a));
    testing::CopyingRelay in_front(coded->port(), r);
    ClientOptions c;
    c.port = in_front.port();
    c.frame = Frame::k4E;
    c.code = code;
    c.timeout = milliseconds(1000);
    Client client(c);
    for (int a = 0; a < 20; ++a) {
      EXPECT_EQ(client.ReadWords("D" + std::to_string(a), 1).at(0), ValueAt(a));
    }
    EXPECT_GE(client.statistics().unmatched_dropped, 20u);
  }
}

}  // namespace
}  // namespace ravodur
