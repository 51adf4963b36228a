// The iQ-R series, module buffer memory, remote password, loopback, error
// clear and monitor registration: the typed client against the simulator.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ravodur/client.h"
#include "ravodur/endpoint.h"
#include "sim/simulator.h"
#include "tests/wire.h"
#include "util/hex.h"

namespace ravodur {
namespace {

using testing::ClientFor;
using testing::SimFor;
using testing::Wire;
using testing::WireName;

constexpr uint16_t kCpuModule = 0x3E0;  // U3E0

sim::SimulatorOptions IqrSim(const Wire& w) {
  sim::SimulatorOptions o = SimFor(w);
  o.series = sim::Series::kIQR;
  o.modules = {{kCpuModule, 1024}, {0x2, 16}};
  return o;
}

ClientOptions IqrClient(const Wire& w, uint16_t port) {
  ClientOptions o = ClientFor(w, port);
  o.series = Series::kIQR;
  return o;
}

class IqrOnEveryWire : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override {
    plc = std::make_unique<sim::Simulator>(IqrSim(GetParam()));
    plc->Start();
    client = std::make_unique<Client>(IqrClient(GetParam(), plc->port()));
  }
  void TearDown() override {
    client.reset();
    plc->Stop();
  }

  std::unique_ptr<sim::Simulator> plc;
  std::unique_ptr<Client> client;
};

TEST_P(IqrOnEveryWire, DevicesLongTimersAndBufferMemoryRoundTrip) {
  client->WriteWords("D100", std::vector<uint16_t>{0x1234, 0xBEEF});
  EXPECT_EQ(plc->Word("D", 101), 0xBEEF);
  EXPECT_EQ(client->ReadWords("D100", 2), (std::vector<uint16_t>{0x1234, 0xBEEF}));
  // A number past the Q/L field's three bytes.
  client->WriteWords("ZR1048575", std::vector<uint16_t>{7});
  EXPECT_EQ(client->ReadWords("ZR1048575", 1).at(0), 7);

  // Long timer current values are whole 32-bit values, a point each.
  client->WriteUInt32("LTN1", std::vector<uint32_t>{0x89ABCDEF, 70000});
  EXPECT_EQ(plc->Dword("LTN", 1), 0x89ABCDEFu);
  EXPECT_EQ(plc->Dword("LTN", 2), 70000u);
  plc->SetDword("LCN", 0, 0xFFFFFFFF);
  EXPECT_EQ(client->ReadInt32("LCN0", 1).at(0), -1);
  EXPECT_EQ(client->ReadUInt32("LTN1", 2), (std::vector<uint32_t>{0x89ABCDEF, 70000}));
  EXPECT_THROW(client->ReadWords("LTN1", 2), std::invalid_argument);
  // Long timer contacts and coils: written by random bit write, read as the
  // status word of 4-word LTN/LSTN blocks, whose values must not leak in.
  client->WriteBits("LTS3", {true, false, true});
  EXPECT_TRUE(plc->Bit("LTS", 5));
  EXPECT_EQ(client->ReadBits("LTS3", 3), (std::vector<bool>{true, false, true}));
  plc->SetDword("LTN", 4, 0xFFFFFFFF);
  plc->SetBit("LTC", 4, true);
  EXPECT_EQ(client->ReadBits("LTC3", 3), (std::vector<bool>{false, true, false}));
  client->WriteBits("LSTC2", {true});
  EXPECT_TRUE(plc->Bit("LSTC", 2));
  EXPECT_EQ(client->ReadBits("LSTC1", 2), (std::vector<bool>{false, true}));
  EXPECT_EQ(client->ReadBits("LSTS1", 2), (std::vector<bool>{false, false}));
  // Past one request: 240 timers a read, 192 points a write.
  std::vector<bool> points(500);
  for (size_t i = 0; i < points.size(); ++i) points[i] = i % 3 == 0;
  client->WriteBits("LSTS100", points);
  EXPECT_TRUE(plc->Bit("LSTS", 598));
  EXPECT_FALSE(plc->Bit("LSTS", 599));
  EXPECT_EQ(client->ReadBits("LSTS100", 500), points);
  // Retentive timers (STS*, STN* in the ASCII form).
  client->WriteBits("SS7", {true});
  EXPECT_TRUE(plc->Bit("SS", 7));
  client->WriteWords("SN7", std::vector<uint16_t>{99});
  EXPECT_EQ(client->ReadWords("SN7", 1).at(0), 99);
  client->WriteWords("RD5", std::vector<uint16_t>{42});
  EXPECT_EQ(plc->Word("RD", 5), 42);

  // Buffer memory: words and typed values, split at the command's limit.
  client->WriteFloat("U3E0\\G10", std::vector<float>{1.5f});
  EXPECT_EQ(plc->BufferWord(kCpuModule, 11), 0x3FC0);
  EXPECT_EQ(client->ReadFloat("U3E0\\G10", 1).at(0), 1.5f);
  std::vector<uint16_t> many(1000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i * 3);
  client->WriteWords("U3E0\\G20", many);
  EXPECT_EQ(plc->BufferWord(kCpuModule, 999), 979 * 3);
  EXPECT_EQ(client->ReadWords("U3E0\\G20", 1000), many);
  EXPECT_EQ(client->ReadWords("U2\\G0", 1).at(0), 0);
}

TEST_P(IqrOnEveryWire, PingClearErrorAndMonitorRegistration) {
  client->Ping();
  client->Ping("0");
  client->ClearError();
  const Wire w = GetParam();
  if (w.frame == Frame::k3E && w.transport == Transport::kUdp) {
    // A fresh port for every request: the PLC would hold the registration
    // for a port the monitor request does not come from.
    EXPECT_THROW(client->RegisterMonitor({"D0"}), std::invalid_argument);
    return;
  }
  plc->SetWord("D", 0, 11);
  plc->SetDword("LTN", 4, 123456);
  client->RegisterMonitor({"D0", "RD1"}, {"LTN4", "D10"});
  plc->SetWord("RD", 1, 22);
  plc->SetWord("D", 10, 0x5678);
  plc->SetWord("D", 11, 0x1234);
  const RandomReadResult r = client->ReadMonitor();
  EXPECT_EQ(r.words, (std::vector<uint16_t>{11, 22}));
  EXPECT_EQ(r.dwords, (std::vector<uint32_t>{123456, 0x12345678}));
  plc->SetWord("D", 0, 12);
  EXPECT_EQ(client->ReadMonitor().words.at(0), 12);
}

INSTANTIATE_TEST_SUITE_P(ThreeAndFourE, IqrOnEveryWire,
                         ::testing::Values(Wire{Frame::k3E, Code::kBinary, Transport::kUdp},
                                           Wire{Frame::k3E, Code::kAscii, Transport::kTcp},
                                           Wire{Frame::k4E, Code::kBinary, Transport::kTcp},
                                           Wire{Frame::k4E, Code::kAscii, Transport::kUdp}),
                         WireName);

// End codes as the simulator gives them, each raised as its exception.
TEST(SeriesCommands, AQlCpuRefusesTheIqrFormAndEachWhatItLacks) {
  const Wire wire{Frame::k4E, Code::kBinary, Transport::kUdp};
  sim::Simulator ql(SimFor(wire));
  ql.Start();
  sim::Simulator iqr(IqrSim(wire));
  iqr.Start();
  const auto end_code = [](auto&& call) -> int {
    try {
      call();
    } catch (const EndCodeError& e) {
      return e.end_code();
    }
    return -1;
  };
  Client ql_on_iqr(ClientFor(wire, iqr.port()));
  Client iqr_on_ql(IqrClient(wire, ql.port()));
  Client iqr_client(IqrClient(wire, iqr.port()));
  // An iQ-R CPU takes the Q/L form too; a Q/L CPU lacks the iQ-R form.
  EXPECT_EQ(end_code([&] { ql_on_iqr.ReadWords("D0", 1); }), -1);
  EXPECT_EQ(end_code([&] { iqr_on_ql.ReadWords("D0", 1); }), 0xC059);
  EXPECT_EQ(end_code([&] { iqr_on_ql.RegisterMonitor({"D0"}); }), 0xC059);
  // Module buffer memory the PLC lacks, or past its end.
  EXPECT_EQ(end_code([&] { iqr_client.ReadWords("U3\\G0", 1); }), 0xC05B);
  EXPECT_EQ(end_code([&] { iqr_client.ReadWords("U2\\G15", 2); }), 0xC056);
  EXPECT_EQ(end_code([&] { ql_on_iqr.ReadWords("U2\\G0", 1); }), -1);  // either series
  // Asking for an iQ-R device with ql is refused before anything is sent.
  const uint64_t before = iqr.requests();
  try {
    ql_on_iqr.ReadUInt32("LTN0", 1);
    ADD_FAILURE() << "LTN read with the ql series";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("series"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ql_on_iqr.ReadWords("U3E0\\G", 1), std::invalid_argument);
  EXPECT_EQ(iqr.requests(), before);
}

// Everything that could show the password: the client's frame trace, the
// simulator's trace, and the text of every error.
struct Outputs {
  std::ostringstream client_trace;
  std::ostringstream sim_trace;
  std::string errors;

  FrameTrace Trace() {
    return [this](bool sent, std::span<const uint8_t> bytes, bool) {
      client_trace << (sent ? "tx " : "rx ") << std::string(bytes.begin(), bytes.end()) << "\n";
    };
  }
  // As text, or as the simulator's trace spells binary code ("50 61 ...").
  bool Hold(const std::string& secret) const {
    const std::string hex = util::HexText(
        std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()), " ");
    for (const std::string& text : {client_trace.str(), sim_trace.str(), errors}) {
      if (text.find(secret) != std::string::npos || text.find(hex) != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST(SeriesCommands, APasswordUnlocksEachConnectionAndIsShownNowhere) {
  const std::string password = "Pa55w0rd-x";  // iQ-R: 6 to 32 characters
  for (const Wire wire : {Wire{Frame::k3E, Code::kAscii, Transport::kTcp},
                          Wire{Frame::k4E, Code::kBinary, Transport::kUdp}}) {
    SCOPED_TRACE(Frame::k3E == wire.frame ? "3E ASCII TCP" : "4E binary UDP");
    Outputs out;
    sim::SimulatorOptions so = IqrSim(wire);
    so.password = password;
    so.trace = &out.sim_trace;
    auto plc = std::make_unique<sim::Simulator>(so);
    plc->Start();
    const auto caught = [&](auto&& call) -> std::optional<PasswordError> {
      try {
        call();
      } catch (const PasswordError& e) {
        out.errors += std::string(e.what()) + "\n" + e.meaning() + "\n";
        return e;
      }
      return std::nullopt;
    };

    // Locked until unlocked: a client without the password is refused.
    Client stranger(IqrClient(wire, plc->port()));
    auto locked = caught([&] { stranger.ReadWords("D0", 1); });
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->locked());
    EXPECT_EQ(locked->end_code(), 0xC201);
    auto wrong = caught([&] { stranger.Unlock("Pa55w0rd-y"); });
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->locked());
    EXPECT_EQ(wrong->end_code(), 0xC810);
    // C810 is also the CPU locking authentication out after failed attempts.
    EXPECT_NE(std::string(wrong->what()).find("after failed attempts"), std::string::npos)
        << wrong->what();

    ClientOptions co = IqrClient(wire, plc->port());
    co.password = password;
    co.frame_trace = out.Trace();
    Client client(co);
    client.WriteWords("D7", std::vector<uint16_t>{77});
    EXPECT_EQ(client.ReadWords("D7", 1).at(0), 77);
    // The unlock is this connection's or sender's alone.
    EXPECT_TRUE(caught([&] { stranger.ReadWords("D7", 1); }));

    // A new connection or socket is unlocked again.
    client.Close();
    EXPECT_EQ(client.ReadWordsMany({{"D7", 1}}).at(0).at(0), 77);  // 4E: pipelined
    client.Close();
    EXPECT_EQ(client.ReadWords("D7", 1).at(0), 77);
    if (wire.transport == Transport::kTcp) {
      const uint16_t port = plc->port();
      plc->Stop();
      sim::SimulatorOptions again = so;
      again.port = port;
      plc = std::make_unique<sim::Simulator>(again);
      plc->Start();
      // The old connection is gone: whether the link notices before or
      // after sending, the new one is unlocked and the read goes through.
      for (int tries = 0;; ++tries) {
        try {
          EXPECT_EQ(client.ReadWords("D7", 1).at(0), 0);  // the new PLC's memory
          break;
        } catch (const ConnectionError& e) {
          out.errors += std::string(e.what()) + "\n";
          ASSERT_LT(tries, 1) << e.what();
        }
      }
    }
    // Unlocked by hand and locked again; a client given the password would
    // unlock again on its next call.
    stranger.Unlock(password);
    stranger.Ping();
    stranger.Lock(password);
    EXPECT_TRUE(caught([&] { stranger.Ping(); }));

    // The simulator's thread writes its trace until it stops.
    plc->Stop();
    EXPECT_NE(out.client_trace.str().find("tx "), std::string::npos);
    EXPECT_NE(out.sim_trace.str().find("recv"), std::string::npos);
    EXPECT_FALSE(out.Hold(password)) << out.client_trace.str() << out.sim_trace.str();
    EXPECT_FALSE(out.Hold("Pa55w0rd-y"));
  }
}

TEST(SeriesCommands, PingWorksOnEveryFrame) {
  for (const Wire wire : {Wire{Frame::k1E, Code::kBinary, Transport::kUdp},
                          Wire{Frame::k1E, Code::kAscii, Transport::kTcp},
                          Wire{Frame::k3E, Code::kBinary, Transport::kTcp},
                          Wire{Frame::k4E, Code::kAscii, Transport::kUdp}}) {
    sim::Simulator plc(SimFor(wire));
    plc.Start();
    Client client(ClientFor(wire, plc.port()));
    client.Ping();
    client.Ping(std::string(wire.frame == Frame::k1E ? 254 : 960, 'F'));
    EXPECT_EQ(plc.requests(), 2u);
    EXPECT_THROW(client.Ping("0g"), std::invalid_argument);
  }
}

// 1E and 3E over UDP send from a pool of sockets (a socket is used again
// only once quiet): each is unlocked at its first use, and no read is
// refused as locked, however the pool rotates.
TEST(SeriesCommands, APasswordOver3EUdpUnlocksEachSocketOfThePool) {
  const std::string password = "Pa55w0rd-x";
  const Wire wire{Frame::k3E, Code::kBinary, Transport::kUdp};
  sim::SimulatorOptions so = IqrSim(wire);
  so.password = password;
  sim::Simulator plc(so);
  plc.Start();
  ClientOptions co = IqrClient(wire, plc.port());
  co.password = password;
  Client client(co);
  constexpr int kReads = 400;
  for (int i = 0; i < kReads; ++i) {
    const std::string address = "D" + std::to_string(i % 50);
    client.WriteWords(address, std::vector<uint16_t>{static_cast<uint16_t>(i)});
    ASSERT_EQ(client.ReadWords(address, 1).at(0), i) << address;
  }
  // Every request beyond the calls is an unlock, at most one a socket of
  // the pool (at most its cap).
  const uint64_t unlocks = client.statistics().requests - 2 * kReads;
  EXPECT_GE(unlocks, 1u);
  EXPECT_LE(unlocks, QuietPool{}.max_sockets);
  // A socket of another client is not unlocked by these.
  ClientOptions stranger = IqrClient(wire, plc.port());
  EXPECT_THROW(Client(stranger).ReadWords("D0", 1), PasswordError);
}

}  // namespace
}  // namespace ravodur
