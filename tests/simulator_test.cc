// The simulator, driven with datagrams built by hand rather than through
// the control, so that a fault shared by both sides cannot hide.
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tests/fakes.h"
#include "tests/running_simulator.h"
#include "tests/udp_peer.h"

namespace ravodur::sim {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::OnAnyPort;
using testing::UdpSocket;

struct Answer {
  std::string hex;  // "" when nothing came
  uint16_t from_port = 0;
  int datagrams = 0;
};

// Sends request (hex) to the simulator and collects what comes back within
// wait_ms after the first reply (or 2 s for the first).
Answer Ask(const Simulator& plc, const std::string& request, int wait_ms = 2000) {
  UdpSocket client;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(plc.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage dest{};
  std::memcpy(&dest, &to, sizeof(to));
  client.SendTo(Bytes(request), dest, sizeof(to));
  Answer answer;
  for (int timeout = wait_ms;; timeout = 50) {
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) break;
    std::vector<uint8_t> buf(1024);
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(client.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    buf.resize(static_cast<size_t>(n));
    if (answer.datagrams++ == 0) {
      answer.hex = Hex(buf);
      answer.from_port = testing::PortOf(from);
    }
  }
  return answer;
}

TEST(Simulator, AnswersThePublishedBitReadExample) {
  Simulator plc(OnAnyPort());
  plc.Start();
  for (uint32_t m : {100, 102, 105, 106}) plc.SetBit('M', m, true);
  const Answer a = Ask(plc, "00 FF 0A 00 64 00 00 00 20 4D 08 00");
  EXPECT_EQ(a.hex, "80 00 10 10 01 10");
  EXPECT_EQ(a.from_port, plc.port());
  EXPECT_EQ(a.datagrams, 1);
}

TEST(Simulator, WritesReadBackInBothUnits) {
  Simulator plc(OnAnyPort());
  plc.Start();
  // Words into D100..D101, and back.
  EXPECT_EQ(Ask(plc, "03 FF 00 00 64 00 00 00 20 44 02 00 34 12 FF FF").hex, "83 00");
  EXPECT_EQ(Ask(plc, "01 FF 00 00 64 00 00 00 20 44 02 00").hex, "81 00 34 12 FF FF");
  EXPECT_EQ(plc.Word('D', 101), 0xFFFF);
  // A word into M16..M31: bit 0 of the low byte is M16.
  EXPECT_EQ(Ask(plc, "03 FF 00 00 10 00 00 00 20 4D 01 00 05 80").hex, "83 00");
  EXPECT_EQ(Ask(plc, "00 FF 00 00 10 00 00 00 20 4D 04 00").hex, "80 00 10 10");
  EXPECT_TRUE(plc.Bit('M', 31));
  // Three bits into Y0..Y2 (odd count: one pad digit), then the word Y0.
  EXPECT_EQ(Ask(plc, "02 FF 00 00 00 00 00 00 20 59 03 00 10 10").hex, "82 00");
  EXPECT_EQ(Ask(plc, "01 FF 00 00 00 00 00 00 20 59 01 00").hex, "81 00 05 00");
  EXPECT_EQ(Ask(plc, "00 FF 00 00 00 00 00 00 20 59 03 00").hex, "80 00 10 10");
  // Count byte 00 is 256 points.
  EXPECT_EQ(Ask(plc, "01 FF 00 00 00 00 00 00 20 52 00 00").hex.size(), (2u + 512u) * 3 - 1);
}

TEST(Simulator, AnswersErrorsAsAPlcDoes) {
  Simulator plc(OnAnyPort());
  plc.Start();
  const std::pair<std::string, std::string> cases[] = {
      {"01 FF 00 00 00", "81 57"},                             // shorter than a header
      {"03 FF 00 00 00 00 00 00 20 44 02 00 01 00", "83 57"},  // data short of its points
      {"02 FF 00 00 00 00 00 00 20 4D 02 00 10 00", "82 57"},  // one byte too many
      {"06 FF 00 00 00 00 00 00 20 44 01 00", "86 50"},        // no such command
      {"01 FF 00 00 00 00 00 00 20 99 01 00", "81 56"},        // no such device
      {"01 FF 00 00 FF FF 00 00 20 44 02 00", "81 58"},        // range past the end
      {"01 FF 00 00 00 00 01 00 20 44 01 00", "81 58"},        // head past the end
      {"00 FF 00 00 00 00 00 00 20 44 01 00", "80 58"},        // word device, bit units
      {"01 FF 00 00 08 00 00 00 20 58 01 00", "81 58"},        // bit device, head not /16
      {"01 00 00 00 00 00 00 00 20 44 01 00", "81 5B 10 00"},  // another PC No.
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(Ask(plc, request).hex, reply) << request;
  EXPECT_EQ(Ask(plc, "01 FF 00 00 FF FF 00 00 20 44 01 00").hex.substr(0, 5), "81 00");
}

TEST(Simulator, ProfilesLimitThePointsOfEachCommand) {
  struct Case {
    std::string profile, command;
    int allowed;
  };
  const Case cases[] = {
      {"small", "01", 32},  {"small", "03", 10},    {"small", "00", 64},
      {"small", "02", 160}, {"default", "01", 256}, {"default", "02", 256},
  };
  for (const auto& c : cases) {
    SimulatorOptions o = OnAnyPort();
    ASSERT_TRUE(FindProfile(c.profile, o.profile));
    Simulator plc(o);
    plc.Start();
    for (int points : {c.allowed, c.allowed + 1}) {
      if (points > 256) continue;
      const int data_bytes = c.command == "03"   ? 2 * points
                             : c.command == "02" ? (points + 1) / 2
                                                 : 0;
      std::string request = c.command + " FF 00 00 00 00 00 00 20 4D " +
                            Hex({static_cast<uint8_t>(points & 0xFF)}) + " 00";
      for (int i = 0; i < data_bytes; ++i) request += " 00";
      const std::string end = Ask(plc, request).hex.substr(3, 2);
      EXPECT_EQ(end, points == c.allowed ? "00" : "57")
          << c.profile << " " << c.command << " " << points;
    }
  }
}

TEST(Simulator, StateFileSurvivesARestart) {
  const std::string path = ::testing::TempDir() + "sim_state_" + std::to_string(getpid());
  std::remove(path.c_str());
  SimulatorOptions o = OnAnyPort();
  o.state_file = path;
  {
    Simulator plc(o);
    plc.Start();
    EXPECT_EQ(Ask(plc, "03 FF 00 00 05 00 00 00 20 44 01 00 D2 04").hex, "83 00");
    EXPECT_EQ(Ask(plc, "02 FF 00 00 07 00 00 00 20 42 01 00 10").hex, "82 00");
    plc.Stop();
  }
  {
    Simulator plc(o);
    plc.Start();
    EXPECT_EQ(Ask(plc, "01 FF 00 00 05 00 00 00 20 44 01 00").hex, "81 00 D2 04");
    EXPECT_TRUE(plc.Bit('B', 7));
  }
  // A damaged file stops the start and is left as it was.
  { std::ofstream(path) << "# ravodur simulator memory 1\nD 5 oops\n"; }
  Simulator damaged(o);
  EXPECT_THROW(damaged.Start(), std::runtime_error);
  std::stringstream kept;
  kept << std::ifstream(path).rdbuf();
  EXPECT_EQ(kept.str(), "# ravodur simulator memory 1\nD 5 oops\n");
  std::remove(path.c_str());
}

TEST(Simulator, FaultKnobs) {
  const std::string read = "01 FF 00 00 00 00 00 00 20 44 01 00";
  {
    SimulatorOptions o = OnAnyPort();
    o.drop_rate = 1.0;
    Simulator plc(o);
    plc.Start();
    EXPECT_EQ(Ask(plc, read, 300).datagrams, 0);
    EXPECT_EQ(plc.requests(), 1u);
  }
  {
    SimulatorOptions o = OnAnyPort();
    o.wrong_code = true;
    o.duplicate = true;
    Simulator plc(o);
    plc.Start();
    const Answer a = Ask(plc, read);
    EXPECT_EQ(a.hex, "82 00 00 00");
    EXPECT_EQ(a.datagrams, 2);
  }
  {
    SimulatorOptions o = OnAnyPort();
    o.end_code = 0x5B;
    o.stray_reply = true;
    Simulator plc(o);
    plc.Start();
    const Answer a = Ask(plc, read);
    EXPECT_EQ(a.hex, "81 5B");
    EXPECT_NE(a.from_port, plc.port());
  }
  {
    SimulatorOptions o = OnAnyPort();
    o.delay_ms = 50;
    std::ostringstream trace;
    o.trace = &trace;
    Simulator plc(o);
    plc.Start();
    EXPECT_EQ(Ask(plc, read).hex, "81 00 00 00");
    plc.Stop();
    EXPECT_NE(trace.str().find("recv 127.0.0.1:"), std::string::npos);
    EXPECT_NE(trace.str().find(" 01 FF 00 00 00 00 00 00 20 44 01 00\nsend 127.0.0.1:"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ravodur::sim
