// Late and duplicated replies never give one request another's data, and a
// client stays usable after every kind of call.
//
// The simulator's duplicate_late fault sends each reply again just before
// the next reply of its endpoint or connection, so the duplicate is sure to
// cross the next request, whatever the timing: the worst case of a PLC or
// network that duplicates, or of a reply that comes after its request was
// given up. Reads alternate between two areas that hold different values,
// so a duplicate taken for the next reply is another area's data.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ravodur/client.h"
#include "ravodur/endpoint.h"
#include "ravodur/kerrow.h"
#include "tests/loopback_port.h"
#include "tests/running_simulator.h"
#include "tests/udp_peer.h"
#include "tests/wire.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {
namespace {

constexpr int kReads = 200;

using testing::ClientFor;
using testing::SimFor;
using testing::Wire;
using testing::WireName;

const auto kEveryWire = ::testing::Values(Wire{Frame::k1E, Code::kBinary, Transport::kUdp},
                                          Wire{Frame::k1E, Code::kAscii, Transport::kUdp},
                                          Wire{Frame::k1E, Code::kBinary, Transport::kTcp},
                                          Wire{Frame::k1E, Code::kAscii, Transport::kTcp},
                                          Wire{Frame::k3E, Code::kBinary, Transport::kUdp},
                                          Wire{Frame::k3E, Code::kAscii, Transport::kUdp},
                                          Wire{Frame::k3E, Code::kBinary, Transport::kTcp},
                                          Wire{Frame::k3E, Code::kAscii, Transport::kTcp},
                                          Wire{Frame::k4E, Code::kBinary, Transport::kUdp},
                                          Wire{Frame::k4E, Code::kAscii, Transport::kUdp},
                                          Wire{Frame::k4E, Code::kBinary, Transport::kTcp},
                                          Wire{Frame::k4E, Code::kAscii, Transport::kTcp});

class LateDuplicates : public ::testing::TestWithParam<Wire> {};

TEST_P(LateDuplicates, NeverGiveAReadAnotherAddresssData) {
  sim::SimulatorOptions o = SimFor(GetParam());
  o.duplicate_late = true;
  auto plc = testing::StartSimulator(o);
  plc->SetWord('D', 100, 1111);
  plc->SetWord('D', 200, 2222);
  Client client(ClientFor(GetParam(), plc->port()));
  int wrong = 0;
  int refused = 0;
  for (int i = 0; i < kReads; ++i) {
    const bool first = i % 2 == 0;
    try {
      const uint16_t got = client.ReadWords(first ? "D100" : "D200", 1).at(0);
      if (got != (first ? 1111 : 2222)) ++wrong;
    } catch (const ProtocolError&) {
      ++refused;
    }
  }
  EXPECT_EQ(wrong, 0) << "reads that returned the other address's value";
  // A stream without serial numbers refuses the read that meets a
  // duplicate (two different replies for one request), then starts the
  // next request on a new connection, trusted until it duplicates in turn:
  // here every second read. Datagrams never meet one.
  const bool stream_without_serial =
      GetParam().transport == Transport::kTcp && GetParam().frame != Frame::k4E;
  EXPECT_LE(refused, stream_without_serial ? kReads / 2 : 0);
  if (GetParam().frame == Frame::k4E) {
    // Its duplicates name an answered request: dropped, the link kept.
    EXPECT_EQ(client.statistics().reconnects, 0u);
    EXPECT_GT(client.statistics().unmatched_dropped + client.statistics().stale_drained, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(, LateDuplicates, kEveryWire, WireName);

TEST(LateDuplicatesToTheControl, NeverGiveItAnotherAddresssData) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k1E;
  o.duplicate_late = true;
  auto plc = testing::StartSimulator(o);
  plc->SetWord('D', 100, 1111);
  plc->SetWord('D', 200, 2222);
  Kerrow k;
  k.AcpuWait(2.5);
  k.InitUDP("127.0.0.1", plc->port(), 0);
  int wrong = 0;
  for (int i = 0; i < kReads; ++i) {
    const bool first = i % 2 == 0;
    int16_t n = 1;
    ASSERT_EQ(k.ReadWordCmd(first ? "D100" : "D200", n), 1) << k.UDPErrm();
    if (k.ReadWord(1) != (first ? 1111 : 2222)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "reads that returned the other address's value";
}

// --- Every kind of call leaves the client usable ------------------------

struct Call {
  const char* name;
  std::function<void(Client&)> run;
};

const Call kCalls[] = {
    {"ReadWords", [](Client& c) { c.ReadWords("D10", 3); }},
    {"WriteWords",
     [](Client& c) {
       c.WriteWords("D10", std::vector<uint16_t>{1, 2});
     }},
    {"ReadBits", [](Client& c) { c.ReadBits("M10", 5); }},
    {"WriteBits",
     [](Client& c) {
       c.WriteBits("M10", {true, false, true});
     }},
    {"ReadWordsMany",
     [](Client& c) {
       c.ReadWordsMany({{"D10", 3}, {"D11", 1}});
     }},
    {"ReadFloat", [](Client& c) { c.ReadFloat("D20", 2); }},
    {"WriteText", [](Client& c) { c.WriteText("D30", "abc", 4); }},
    {"ReadWordBit", [](Client& c) { c.ReadWordBit("D10.3"); }},
    {"ReadRandom",
     [](Client& c) {
       c.ReadRandom({"D10", "D12"}, {"D14"});
     }},
    {"WriteRandomBits",
     [](Client& c) {
       c.WriteRandomBits({{"M1", true}});
     }},
    {"ReadBlocks",
     [](Client& c) {
       c.ReadBlocks({{"D10", 2}}, {{"M0", 1}});
     }},
    {"RemoteRun", [](Client& c) { c.RemoteRun(); }},
    {"ReadCpuModel", [](Client& c) { c.ReadCpuModel(); }},
    {"AReadPastTheDevice", [](Client& c) { c.ReadWords("D12287", 2); }},
    {"Close", [](Client& c) { c.Close(); }},
};

class EveryCallThenARead : public ::testing::TestWithParam<Wire> {};

TEST_P(EveryCallThenARead, Succeeds) {
  auto plc = testing::StartSimulator(SimFor(GetParam()));
  plc->SetWord('D', 12, 4321);
  ClientOptions o = ClientFor(GetParam(), plc->port());
  o.timeout = std::chrono::milliseconds(2000);
  Client client(o);
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.name);
    try {
      call.run(client);
    } catch (const std::invalid_argument&) {
      // A call this frame has no command for: refused before sending.
    } catch (const PlcError&) {
      // The PLC refused it (an end code); the client must stay usable.
    }
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.ReadWords("D12", 1).at(0), 4321);
  }
}

INSTANTIATE_TEST_SUITE_P(, EveryCallThenARead, kEveryWire, WireName);

// --- What came instead of a reply -------------------------------------------

TEST(OversizedDatagram, IsNamedInTheErrorInsteadOfNoReply) {
  testing::UdpSocket peer;
  std::thread answer([&] {
    std::vector<uint8_t> request(2048);
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    if (::recvfrom(peer.fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   &len) > 0) {
      peer.SendTo(std::vector<uint8_t>(60000, 0xD0), from, len);
    }
  });
  ClientOptions o;
  o.port = peer.port();
  o.timeout = std::chrono::milliseconds(300);
  Client client(o);
  try {
    client.ReadWords("D100", 1);
    ADD_FAILURE() << "no error";
  } catch (const ProtocolError& e) {
    EXPECT_NE(std::string(e.what()).find("60000 bytes"), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ProtocolError: " << e.what();
  }
  answer.join();
}

// --- Long waits end on time ---------------------------------------------------

// The kernel times a socket's receive time-out on a wheel whose steps grow
// with the time-out (two seconds for a 17 s wait), so a link that blocks in
// its receive for the whole wait ends it late. A link blocks in short slices
// instead and the waiter checks its own clock between them: one pass of the
// pump must come back long before a far deadline.
class Silent final : public EndpointListener {
 public:
  void DataArrival(int32_t) override {}
  void SocketError(int16_t, const std::string&) override {}
};

double SecondsOfOnePass(EventPump& pump, std::chrono::milliseconds max_wait) {
  const auto start = std::chrono::steady_clock::now();
  pump.RunOnce(max_wait);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LongWaits, AUdpLinkBlocksInSlicesTheKernelTimesToTheTick) {
  testing::UdpSocket silent_plc;
  auto pump = MakePollEventPump();
  auto link = MakeUdpEndpoint(*pump);
  Silent listener;
  link->SetListener(&listener);
  link->RemoteHost("127.0.0.1");
  link->RemotePort(silent_plc.port());
  link->Protocol(Endpoint::kUdp);
  link->SendData({0x01, 0xFF});
  EXPECT_LT(SecondsOfOnePass(*pump, std::chrono::milliseconds(20000)), 2.0);
}

TEST(LongWaits, ATcpLinkBlocksInSlicesTheKernelTimesToTheTick) {
  const int listener_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = testing::BindLoopback(listener_fd);
  ASSERT_EQ(::listen(listener_fd, 4), 0);
  auto pump = MakePollEventPump();
  auto link = MakeTcpEndpoint(*pump, std::chrono::milliseconds(5000));
  Silent listener;
  link->SetListener(&listener);
  link->RemoteHost("127.0.0.1");
  link->RemotePort(port);
  link->Protocol(Endpoint::kTcp);
  link->SendData({0x01, 0xFF});
  EXPECT_LT(SecondsOfOnePass(*pump, std::chrono::milliseconds(20000)), 2.0);
  link->Close();
  ::close(listener_fd);
}

}  // namespace
}  // namespace ravodur
