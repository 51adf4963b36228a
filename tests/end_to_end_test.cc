// The control against the simulator over loopback: every command family.
#include <gtest/gtest.h>

#include "ravodur/kerrow.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    plc = testing::StartSimulator();
    // AcpuWait(1) gives each command a reply wait of 2 s, twice its value; the last InitUDP
    // argument 0 leaves the local port to the system, so each request leaves from a fresh socket.
    k.AcpuWait(1);
    k.InitUDP("127.0.0.1", plc->port(), 0);
  }

  std::unique_ptr<sim::Simulator> plc;
  Kerrow k;
};

TEST_F(EndToEnd, WordsBitsAndStringsRoundTrip) {
  k.ResizeWordData(3);
  k.WriteWord(1, 1);
  k.WriteWord(2, -2);
  k.WriteWord(3, 0x7FFF);
  ASSERT_EQ(k.WriteWordCmd("D100", 3), 1) << k.UDPErrm();
  ASSERT_EQ(k.ReadWordCmd("D100", 3), 1) << k.UDPErrm();
  EXPECT_EQ(k.ReadWord(2), -2);
  // The buffer is 1-based from the head, so word 3 written to D100 lands at D102.
  EXPECT_EQ(plc->Word('D', 102), 0x7FFF);

  k.ResizeBitData(3);
  k.WriteBit(1, 1);
  k.WriteBit(3, 1);
  ASSERT_EQ(k.WriteBitCmd("M20", 3), 1) << k.UDPErrm();
  ASSERT_EQ(k.ReadBitCmd("M20", 3), 1) << k.UDPErrm();
  // Reading 3 points leaves 4 in the buffer: the reply also carries the pad point of an odd count.
  EXPECT_EQ(k.BitCount(), 4);
  // Bits 1 and 3 were set and bit 2 clear: 1 + 0*2 + 1*4 = 5.
  EXPECT_EQ(k.ReadBit(1) + k.ReadBit(2) * 2 + k.ReadBit(3) * 4, 5);

  ASSERT_EQ(k.WriteString("D200", 9, "ﾗﾎﾞ-PLC"), 1) << k.UDPErrm();
  EXPECT_EQ(k.ReadString("D200", 9), "ﾗﾎﾞ-PLC");
  EXPECT_EQ(plc->Word('D', 200), 0xCED7);  // ﾗ D7, ﾎ CE
}

TEST_F(EndToEnd, PlcErrorsReachTheErrorState) {
  // A bit read of D is answered with a nonzero end code: UDPErrn is -1 and RxStr keeps the reply
  // that was judged.
  EXPECT_EQ(k.ReadBitCmd("D0", 1), 0);
  EXPECT_EQ(k.UDPErrn(), -1);
  EXPECT_EQ(k.RxStr(), "8058");
  EXPECT_EQ(k.ReadWordCmd("X8", 1), 0) << "word access to X needs a head on a 16-point boundary";
}

}  // namespace
}  // namespace ravodur
