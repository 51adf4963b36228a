// The simulator's 1E, 3E and 4E frames in both codes, over UDP and TCP,
// driven with requests written out by hand from the protocol's layouts, so
// that a fault shared with the library's codecs cannot hide.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>

#include "sim/protocol.h"
#include "sim/simulator.h"
#include "tests/running_simulator.h"
#include "tests/sim_client.h"

namespace ravodur::sim {
namespace {

using testing::Show;
using testing::TcpClient;
using testing::UdpAsk;
using testing::Wire;

constexpr Code kBin = Code::kBinary;
constexpr Code kAsc = Code::kAscii;

struct Exchange {
  Frame frame;
  Code code;
  std::string request, reply;
  std::optional<RunState> then{};  // the run state afterwards
};

// Every frame in both codes, one UDP endpoint each, on one memory: what one
// writes the others read back.
TEST(SimulatorFrames, EveryFrameAndCodeServesTheSameMemory) {
  SimulatorOptions o = testing::OnAnyPort();
  o.more_endpoints = {{Frame::k1E, kAsc, Transport::kUdp, 0},
                      {Frame::k3E, kBin, Transport::kUdp, 0},
                      {Frame::k3E, kAsc, Transport::kUdp, 0},
                      {Frame::k4E, kBin, Transport::kUdp, 0},
                      {Frame::k4E, kAsc, Transport::kUdp, 0}};
  Simulator plc(o);
  plc.Start();
  const auto port_of = [&](Frame f, Code c) {
    for (const Endpoint& e : plc.endpoints())
      if (e.frame == f && e.code == c) return e.port;
    return uint16_t{0};
  };
  const std::string h = "50 00 00 FF FF 03 00 ";  // 3E binary through the length's place
  const Exchange cases[] = {
      // Batch write in words: D100 = 1234, FFFF.
      {Frame::k3E, kBin, h + "10 00 10 00 01 14 00 00 64 00 00 A8 02 00 34 12 FF FF",
       "D0 00 00 FF FF 03 00 02 00 00 00"},
      // Batch read in words, ASCII: device code before the head, lengths in characters.
      {Frame::k3E, kAsc, "500000FF03FF000018001004010000D*0001000002",
       "D00000FF03FF00000C00001234FFFF"},
      // 4E batch write in bits, M10..M12 = 1 0 1: a nibble a point, serial echoed.
      {Frame::k4E, kBin,
       "54 00 34 12 00 00 00 FF FF 03 00 0E 00 10 00 01 14 01 00 0A 00 00 90 03 00 10 10",
       "D4 00 34 12 00 00 00 FF FF 03 00 02 00 00 00"},
      // 4E batch read in bits, ASCII: a character a point, no pad.
      {Frame::k4E, kAsc, "5400ABCD000000FF03FF000018001004010001M*0000100003",
       "D400ABCD000000FF03FF0000070000101"},
      // 1E word read of a bit device: M0..M15 in one word, M10 and M12 on.
      {Frame::k1E, kBin, "01 FF 00 00 00 00 00 00 20 4D 01 00", "81 00 00 14"},
      {Frame::k1E, kAsc, "01FF000A4420000000640200", "81001234FFFF"},
      // Random write in words: D0 = 0102 and the double word D2 = 11223344.
      {Frame::k3E, kBin,
       h + "16 00 10 00 02 14 00 00 01 01 00 00 00 A8 02 01 02 00 00 A8 44 33 22 11",
       "D0 00 00 FF FF 03 00 02 00 00 00"},
      // Random write in bits, ASCII: Y2F and BA on (hex heads).
      {Frame::k3E, kAsc, "500000FF03FF00002200101402000102Y*00002F01B*00000A01",
       "D00000FF03FF0000040000"},
      // Random read: the words D0 and Y20..Y2F, the double word D2.
      {Frame::k3E, kBin, h + "14 00 10 00 03 04 00 00 02 01 00 00 00 A8 20 00 00 9D 02 00 00 A8",
       "D0 00 00 FF FF 03 00 0A 00 00 00 02 01 00 80 44 33 22 11"},
      {Frame::k4E, kAsc, "54000001000000FF03FF0000200010040300000101D*000100D*000002",
       "D4000001000000FF03FF0000100000123411223344"},
      // Multi-block read: D0..D1, then B0..BF as a word.
      {Frame::k3E, kBin, h + "14 00 10 00 06 04 00 00 01 01 00 00 00 A8 02 00 00 00 00 A0 01 00",
       "D0 00 00 FF FF 03 00 08 00 00 00 02 01 00 00 00 04"},
      {Frame::k3E, kAsc, "500000FF03FF00001C0010040600000100D*0000020002",
       "D00000FF03FF00000C000033441122"},
      // The random writes of the 1E frame: M5 and X1F on; D200 = BEEF.
      {Frame::k1E, kBin, "04 FF 00 00 02 00 05 00 00 00 20 4D 01 1F 00 00 00 20 58 01", "84 00"},
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 01 00 04 00 00 90 03 00",
       "D0 00 00 FF FF 03 00 04 00 00 00 01 00"},
      {Frame::k1E, kAsc, "05FF000A01004420000000C8BEEF", "8500"},
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 C8 00 00 A8 01 00",
       "D0 00 00 FF FF 03 00 04 00 00 00 EF BE"},
      // Remote control, with writes still taken in STOP.
      {Frame::k3E, kBin, h + "08 00 10 00 02 10 00 00 01 00", "D0 00 00 FF FF 03 00 02 00 00 00",
       RunState::kStop},
      {Frame::k1E, kBin, "03 FF 00 00 2C 01 00 00 20 44 01 00 07 00", "83 00", RunState::kStop},
      {Frame::k4E, kBin, "54 00 02 00 00 00 00 FF FF 03 00 08 00 10 00 03 10 00 00 01 00",
       "D4 00 02 00 00 00 00 FF FF 03 00 02 00 00 00", RunState::kPause},
      {Frame::k4E, kAsc, "54000003000000FF03FF0000100010100600000001",
       "D4000003000000FF03FF0000040000", RunState::kRun},
      {Frame::k1E, kAsc, "14FF000A", "9400", RunState::kStop},
      {Frame::k3E, kAsc, "500000FF03FF00001400101001000000010000", "D00000FF03FF0000040000",
       RunState::kRun},
      {Frame::k1E, kBin, "14 FF 00 00", "94 00", RunState::kStop},
      {Frame::k1E, kBin, "13 FF 00 00", "93 00", RunState::kRun},
      // The CPU model: "RAVODUR-SIM" space padded to 16, then the model code.
      {Frame::k3E, kBin, h + "06 00 10 00 01 01 00 00",
       "D0 00 00 FF FF 03 00 14 00 00 00 52 41 56 4F 44 55 52 2D 53 49 4D 20 20 20 20 20 52 00"},
      {Frame::k4E, kAsc, "54000004000000FF03FF00000C001001010000",
       "D4000004000000FF03FF0000180000RAVODUR-SIM     0052"},
      {Frame::k1E, kBin, "15 FF 00 00", "95 00 52 00"},
      {Frame::k1E, kAsc, "15FF000A", "95000052"},
  };
  for (const Exchange& c : cases) {
    const auto answer = UdpAsk(port_of(c.frame, c.code), Wire(c.code, c.request));
    EXPECT_EQ(Show(c.code, answer.reply), Show(c.code, Wire(c.code, c.reply))) << c.request;
    if (c.then) {
      EXPECT_EQ(plc.run_state(), *c.then) << c.request;
    }
  }
  EXPECT_EQ(plc.Word('D', 300), 7);
  EXPECT_TRUE(plc.Bit('X', 0x1F));
}

// The end codes of the 3E and 4E frames, each from a request that earns it.
TEST(SimulatorFrames, EndCodesCarryTheRequestsErrorInformation) {
  struct Case {
    Frame frame;
    Code code;
    std::string request;
    uint16_t end;
  };
  // Header through the length field, binary 3E.
  const std::string h = "50 00 00 FF FF 03 00 ";
  const Case cases[] = {
      {Frame::k3E, kAsc, "500000FF03FF000018001004010000D*0001X00002", 0xC050},     // not a digit
      {Frame::k3E, kAsc, "500000FF03FF000018001004010000D*00010A0002", 0xC050},     // D is decimal
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 01 00 00 00 00 90 00 00", 0xC051},  // no bits
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 01 00 00 00 00 90 01 1C", 0xC051},  // 7,169 bits
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 00 00 00 A8 C1 03", 0xC052},  // 961 words
      {Frame::k3E, kBin, h + "07 00 10 00 02 14 01 00 00", 0xC053},     // no random bits
      {Frame::k3E, kBin, h + "08 00 10 00 03 04 00 00 C1 00", 0xC054},  // 193 random words
      {Frame::k3E, kBin, h + "08 00 10 00 06 04 00 00 79 00", 0xC054},  // 121 blocks
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 FF FF 00 A8 02 00", 0xC056},  // D65535..6
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 FF FF 0F B0 02 00", 0xC056},  // ZR past 1M
      {Frame::k3E, kBin, h + "0E 00 10 00 01 04 00 00 00 00 00 A8 01 00", 0xC058},  // length
      {Frame::k3E, kBin, h + "06 00 10 00 99 09 00 00", 0xC059},                    // command
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 02 00 00 00 00 A8 01 00", 0xC059},  // subcommand
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 01 00 00 00 00 A8 01 00", 0xC05B},  // D in bits
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 00 00 00 01 01 00", 0xC05B},  // no device 01
      {Frame::k3E, kBin, h + "0C 00 10 00 01 04 00 00 08 00 00 90 01 00", 0xC05C},  // M8 in words
      {Frame::k3E, kBin, h + "0C 00 10 00 02 14 01 00 01 00 00 00 90 02", 0xC05C},  // bit value 02
      {Frame::k3E, kBin, h + "0A 00 10 00 01 10 00 00 02 00 00 00", 0xC05C},        // RUN mode 0002
      {Frame::k3E, kBin, h + "0E 00 10 00 01 14 00 00 00 00 00 A8 02 00 01 00", 0xC061},  // 1 of 2
      {Frame::k3E, kBin, h + "0D 00 10 00 01 04 00 00 00 00 00 A8 01 00 00",
       0xC061},  // a byte over
      {Frame::k4E, kBin, "54 00 07 00 00 00 00 FF FF 03 00 06 00 10 00 99 09 00 00", 0xC059},
  };
  for (const Case& c : cases) {
    Plc plc;
    const std::vector<uint8_t> request = Wire(c.code, c.request);
    const std::vector<uint8_t> reply =
        HandleRequest(c.frame, c.code, request.data(), request.size(), plc);
    // The reply: its header, length, end code, then the network, PC, I/O and
    // station No., command and subcommand of the request.
    FieldReader in(reply.data(), reply.size(), c.code);
    in.Skip(Width(c.code, c.frame == Frame::k4E ? 6 : 2));
    in.Skip(Width(c.code, 5));
    const uint32_t length = in.Number(2);
    EXPECT_EQ(length, in.left()) << c.request;
    EXPECT_EQ(in.Number(2), c.end) << c.request;
    FieldReader req(request.data(), request.size(), c.code);
    req.Skip(Width(c.code, c.frame == Frame::k4E ? 6 : 2));
    const std::string_view route = req.Raw(Width(c.code, 5));
    req.Skip(Width(c.code, 4));  // length, timer
    const std::string_view command = req.Raw(Width(c.code, 4));
    EXPECT_EQ(in.Raw(Width(c.code, 5)), route) << c.request;
    EXPECT_EQ(in.Raw(Width(c.code, 4)), command) << c.request;
    EXPECT_TRUE(in.ok() && in.left() == 0) << c.request;
  }
  // One written out whole, from a request routed elsewhere.
  Plc plc;
  const auto request = Wire(kBin, "50 00 01 02 04 03 05 06 00 10 00 99 09 00 00");
  EXPECT_EQ(Show(kBin, HandleRequest(Frame::k3E, kBin, request.data(), request.size(), plc)),
            "D0 00 01 02 04 03 05 0B 00 59 C0 01 02 04 03 05 99 09 00 00");
}

// With series iqr the simulator answers as recorded iQ-R CPUs did: the Q/L
// form's subcommands taken too, long timer contacts and coils refused in
// batch, multi-block and random read (4031) but written by random bit write
// with its 2-byte on/off (1 byte: C061) and read as the status word of
// 4-word LTN/LSTN blocks, the retentive timers named STS*, STC*, STN* in
// ASCII, and 1920 bytes of buffer memory a request.
TEST(SimulatorFrames, AnIqrCpuAnswersAsRecordedOnes) {
  struct Case {
    const char* name;
    Code code;
    std::string request;  // from the monitoring timer on
    std::string reply;    // from the end code on
  };
  const Case cases[] = {
      {"Q/L form: read D0", kBin, "10 00 01 04 00 00 00 00 00 A8 01 00", "00 00 34 12"},
      {"Q/L form: random read D0", kBin, "10 00 03 04 00 00 01 00 00 00 00 A8", "00 00 34 12"},
      {"Q/L form: random bit write M5, 1 byte", kBin, "10 00 02 14 01 00 01 05 00 00 90 01",
       "00 00"},
      {"LTS in batch read", kBin, "10 00 01 04 03 00 00 00 00 00 51 00 01 00", "31 40"},
      {"LTC in batch write", kBin, "10 00 01 14 03 00 00 00 00 00 50 00 01 00 10", "31 40"},
      {"LSTS as words", kBin, "10 00 01 04 02 00 00 00 00 00 59 00 01 00", "31 40"},
      {"LSTC in a multi-block read", kBin, "10 00 06 04 02 00 00 01 00 00 00 00 58 00 01 00",
       "31 40"},
      {"LTS as a random read word entry", kBin, "10 00 03 04 02 00 01 00 00 00 00 00 51 00",
       "31 40"},
      {"random bit write LTC2 on, 2 bytes", kBin, "10 00 02 14 03 00 01 02 00 00 00 50 00 01 00",
       "00 00"},
      {"random bit write LTC2 on, 1 byte", kBin, "10 00 02 14 03 00 01 02 00 00 00 50 00 01",
       "61 C0"},
      // Timer 1: value 0001 0002, contact on; timer 2: coil on (just set).
      {"LTN1 x2 timers", kBin, "10 00 01 04 02 00 01 00 00 00 52 00 08 00",
       "00 00 01 00 02 00 02 00 00 00 00 00 00 00 01 00 00 00"},
      {"LTN1, not whole timers", kBin, "10 00 01 04 02 00 01 00 00 00 52 00 06 00", "5C C0"},
      {"ASCII LSTN0 x1 timer", kAsc, "0010 0401 0002 LSTN 00000000 0004",
       "0000 0000 0000 0000 0000"},
      {"ASCII random bit write LTS0 on", kAsc, "0010 1402 0003 01 LTS* 00000000 0001", "0000"},
      {"ASCII random bit write LTS0, 2 characters", kAsc, "0010 1402 0003 01 LTS* 00000000 01",
       "C061"},
      {"ASCII STN*3", kAsc, "0010 0401 0002 STN* 00000003 0001", "0000 0063"},
      {"ASCII SN**3 is no name", kAsc, "0010 0401 0002 SN** 00000003 0001", "C05B"},
      {"ASCII STS*3 bit", kAsc, "0010 0401 0003 STS* 00000003 0001", "0000 1"},
      {"ASCII SS**3 is no name", kAsc, "0010 0401 0003 SS** 00000003 0001", "C05B"},
      {"Q/L ASCII keeps SN", kAsc, "0010 0401 0000 SN 000003 0001", "0000 0063"},
      {"buffer read of 1920 bytes", kBin, "10 00 01 06 00 00 00 00 00 00 80 07 E0 03",
       "00 00" + std::string(1920 * 2, '0')},
      {"buffer read of 1922 bytes", kBin, "10 00 01 06 00 00 00 00 00 00 82 07 E0 03", "5C C0"},
  };
  for (const Case& c : cases) {
    Plc plc;
    plc.extras.series = Series::kIQR;
    plc.extras.buffers[0x3E0] = std::vector<uint16_t>(1024, 0);
    plc.memory.SetWord(*FindDevice("D"), 0, 0x1234);
    plc.memory.SetDword(*FindDevice("LTN"), 1, 0x00020001);
    plc.memory.SetBit(*FindDevice("LTS"), 1, true);
    plc.memory.SetBit(*FindDevice("LTC"), 2, true);
    plc.memory.SetWord(*FindDevice("SN"), 3, 0x63);
    plc.memory.SetBit(*FindDevice("SS"), 3, true);
    std::string body = c.request;
    std::erase(body, ' ');
    const size_t length = c.code == kBin ? body.size() / 2 : body.size();
    char len[32];
    if (c.code == kBin) {
      std::snprintf(len, sizeof(len), "%02zX %02zX", length & 0xFF, length >> 8);
    } else {
      std::snprintf(len, sizeof(len), "%04zX", length);
    }
    const std::string head = c.code == kBin ? "50 00 00 FF FF 03 00 " : "500000FF03FF00";
    const auto request =
        Wire(c.code, c.code == kBin ? head + len + " " + c.request : head + len + body);
    ASSERT_EQ(request.size() - (c.code == kBin ? 9 : 18), length) << c.name;
    const auto reply = HandleRequest(Frame::k3E, c.code, request.data(), request.size(), plc);
    std::string got = Show(c.code, reply);
    std::erase(got, ' ');
    std::string want = c.reply;
    std::erase(want, ' ');
    // From the end code on; a refusal's error information is not compared.
    got = got.substr(18, want.size());
    EXPECT_EQ(got, want) << c.name;
  }
  // The write of LTC2 by random bit write reached the coil.
  Plc plc;
  plc.extras.series = Series::kIQR;
  const auto write =
      Wire(kBin, "50 00 00 FF FF 03 00 0F 00 10 00 02 14 03 00 01 02 00 00 00 50 00 01 00");
  HandleRequest(Frame::k3E, kBin, write.data(), write.size(), plc);
  EXPECT_TRUE(plc.memory.Bit(*FindDevice("LTC"), 2));
}

TEST(SimulatorFrames, OctalXYHeadsInAscii) {
  struct Case {
    bool octal;
    std::string head, reply;
  };
  const Case cases[] = {
      {true, "X*000017", "D00000FF03FF00000500001"},           // X15 in octal
      {false, "X*000017", "D00000FF03FF00000500000"},          // X17 in hex
      {true, "Y*000010", "D00000FF03FF00000500001"},           // Y8
      {true, "M*000017", "D00000FF03FF00000500001"},           // M17: decimal still
      {true, "X*000018", "D00000FF03FF000016C05000FF03FF00"},  // 8 is no octal digit
  };
  for (const Case& c : cases) {
    Profile profile = DefaultProfile();
    profile.octal_xy = c.octal;
    Plc plc(profile);
    plc.memory.SetBit(*FindDevice("X"), 15, true);
    plc.memory.SetBit(*FindDevice("Y"), 8, true);
    plc.memory.SetBit(*FindDevice("M"), 17, true);
    const auto request = Wire(kAsc, "500000FF03FF000018001004010001" + c.head + "0001");
    const std::string reply =
        Show(kAsc, HandleRequest(Frame::k3E, kAsc, request.data(), request.size(), plc));
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.head;
  }
}

TEST(SimulatorFrames, ABadRequestChangesNothing) {
  // The second entry of each write is refused: the first must not land.
  const std::string h = "50 00 00 FF FF 03 00 ";
  const std::pair<Frame, std::string> cases[] = {
      {Frame::k3E, h + "16 00 10 00 02 14 00 00 02 00 05 00 00 A8 01 00 08 00 00 90 02 00"},
      {Frame::k3E, h + "10 00 10 00 02 14 01 00 02 05 00 00 90 01 05 00 00 A8 01"},
      {Frame::k1E, "04 FF 00 00 02 00 05 00 00 00 20 4D 01 05 00 00 00 20 44 01"},
      {Frame::k1E, "05 FF 00 00 02 00 05 00 00 00 20 44 01 00 08 00 00 00 20 4D 01 00"},
  };
  for (const auto& [frame, text] : cases) {
    Plc plc;
    const auto request = Wire(kBin, text);
    const auto reply = HandleRequest(frame, kBin, request.data(), request.size(), plc);
    EXPECT_NE(reply[frame == Frame::k1E ? 1 : 9], 0) << text;
    EXPECT_EQ(plc.memory.Word(*FindDevice("D"), 5), 0) << text;
    EXPECT_EQ(plc.memory.Bit(*FindDevice("M"), 5), 0) << text;
  }
}

TEST(SimulatorFrames, NewOneEFrameCommandsRefuseAsAPlcDoes) {
  const std::pair<std::string, std::string> binary[] = {
      {"04 FF 00 00 02 00 05 00 00 00 20 4D 01", "84 57"},     // two points, one entry
      {"04 FF 00 00 01 00 05 00 00 00 20 44 01", "84 58"},     // D in bit units
      {"04 FF 00 00 01 00 05 00 00 00 20 4D 02", "84 57"},     // neither 00 nor 01
      {"04 FF 00 00 01 00 00 00 01 00 20 4D 01", "84 58"},     // M65536
      {"05 FF 00 00 01 00 08 00 00 00 20 4D 01 00", "85 58"},  // M8 in word units
      {"05 FF 00 00 01 00 00 00 00 00 20 51 01 00", "85 56"},  // no device Q
      {"05 FF 00 00 01 00 00 00 00 00 53 54 01 00", "85 58"},  // TS in bit units only
      {"13 FF 00 00 00", "93 57"},                             // RUN takes no data
      {"15 00 00 00", "95 5B 10 00"},                          // another PC No.
      {"13 FF 00", "93 57"},                                   // short
  };
  for (const auto& [request, reply] : binary) {
    Plc plc;
    const auto bytes = Wire(kBin, request);
    EXPECT_EQ(Show(kBin, HandleRequest(Frame::k1E, kBin, bytes.data(), bytes.size(), plc)), reply)
        << request;
  }
  const std::pair<std::string, std::string> ascii[] = {
      {"01FF000A44200000006402", "8157"},        // short of its header
      {"01FF000A4420000000G40200", "8154"},      // not hex
      {"03FF000A4420000000640100123", "8357"},   // a character short
      {"02FF000A4D2000000000030010", "8257"},    // the pad is missing
      {"02FF000A4D200000000003001010", "8200"},  // 3 points and a pad
      {"01FF000A4420000100000100", "8158"},      // D65536
      {"G1FF000A", ""},                          // no subheader: no reply
  };
  for (const auto& [request, reply] : ascii) {
    Plc plc;
    const auto bytes = Wire(kAsc, request);
    EXPECT_EQ(Show(kAsc, HandleRequest(Frame::k1E, kAsc, bytes.data(), bytes.size(), plc)), reply)
        << request;
  }
}

// A request that comes a byte at a time is answered once, whole; several
// in one segment are answered in order.
TEST(SimulatorFrames, TcpReassemblesRequestsFromPieces) {
  struct Case {
    Frame frame;
    Code code;
    std::string write, read, reply;
  };
  const Case cases[] = {
      {Frame::k1E, kBin, "03 FF 00 00 0A 00 00 00 20 44 02 00 01 00 02 00",
       "01 FF 00 00 0A 00 00 00 20 44 02 00", "81 00 01 00 02 00"},
      {Frame::k1E, kAsc, "02FF000A4D200000000003001010", "00FF000A4D2000000000030000", "80001010"},
      {Frame::k1E, kBin, "04 FF 00 00 01 00 00 00 00 00 20 42 01",
       "00 FF 00 00 00 00 00 00 20 42 01 00", "80 00 10"},
      {Frame::k3E, kBin, "50 00 00 FF FF 03 00 0E 00 10 00 01 14 00 00 0A 00 00 A8 01 00 09 00",
       "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 0A 00 00 A8 01 00",
       "D0 00 00 FF FF 03 00 04 00 00 00 09 00"},
      {Frame::k4E, kAsc, "5400000A000000FF03FF00001C001014010000D*0000100001ABCD",
       "5400000B000000FF03FF000018001004010000D*0000100001", "D400000B000000FF03FF0000080000ABCD"},
  };
  for (const Case& c : cases) {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = c.frame;
    o.code = c.code;
    o.transport = Transport::kTcp;
    Simulator plc(o);
    plc.Start();
    TcpClient client(plc.port());
    std::vector<uint8_t> both = Wire(c.code, c.write);
    const std::vector<uint8_t> read = Wire(c.code, c.read);
    both.insert(both.end(), read.begin(), read.end());
    client.SendByteByByte(both);
    const std::vector<uint8_t> reply = Wire(c.code, c.reply);
    const size_t write_reply = c.frame == Frame::k1E   ? Width(c.code, 2)
                               : c.frame == Frame::k3E ? Width(c.code, 11)
                                                       : Width(c.code, 15);
    client.Read(write_reply);
    EXPECT_EQ(Show(c.code, client.Read(reply.size())), c.reply) << c.read;
    EXPECT_TRUE(client.Quiet(50)) << c.read;
    // Both again in one segment.
    client.Send(both);
    EXPECT_EQ(client.Read(write_reply + reply.size()).size(), write_reply + reply.size());
    EXPECT_EQ(plc.requests(), 4u) << c.read;
  }
}

TEST(SimulatorFrames, TcpServesSeveralConnectionsAndClosesOnGarbage) {
  struct Case {
    Frame frame;
    Code code;
    std::string garbage, read, reply;
  };
  const std::string read3e = "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 00 00 00 A8 01 00";
  const std::string reply3e = "D0 00 00 FF FF 03 00 04 00 00 00 02 01";
  const Case cases[] = {
      {Frame::k3E, kBin, "47 45 54 20 2F", read3e, reply3e},  // "GET /"
      // Longer than any request: refused, then closed.
      {Frame::k3E, kBin, "50 00 00 FF FF 03 00 FF 7F 10 00 01 04 00 00", read3e, reply3e},
      {Frame::k4E, kBin, "54 00 01 00 01 00",  // not 00 00 after the serial No.
       "54 00 01 00 00 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 00 00 00 A8 01 00",
       "D4 00 01 00 00 00 00 FF FF 03 00 04 00 00 00 02 01"},
      {Frame::k3E, kAsc, "5000G0", "500000FF03FF000018001004010000D*0000000001",
       "D00000FF03FF00000800000102"},
      {Frame::k1E, kBin, "7F FF 00 00 00 00 00 00 00 00 00 00",  // a command of no known length
       "01 FF 00 00 00 00 00 00 20 44 01 00", "81 00 02 01"},
  };
  for (const Case& c : cases) {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = c.frame;
    o.code = c.code;
    o.transport = Transport::kTcp;
    Simulator plc(o);
    plc.Start();
    plc.SetWord('D', 0, 0x0102);
    TcpClient first(plc.port()), bad(plc.port()), last(plc.port());
    bad.Send(Wire(c.code, c.garbage));
    EXPECT_TRUE(bad.ClosedByPeer()) << c.garbage;
    const size_t size = Wire(c.code, c.reply).size();
    for (const TcpClient* client : {&last, &first}) {
      client->Send(Wire(c.code, c.read));
      EXPECT_EQ(Show(c.code, client->Read(size)), c.reply) << c.garbage;
    }
  }
}

TEST(SimulatorFrames, FaultKnobsWorkOnEveryFrame) {
  const std::string read3e = "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 00 00 00 A8 01 00";
  const std::string read4e = "5400BEEF000000FF03FF000018001004010000D*0000000001";
  {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = Frame::k3E;
    o.more_endpoints = {{Frame::k4E, kAsc, Transport::kUdp, 0}};
    o.wrong_code = true;
    o.duplicate = true;
    o.stray_reply = true;
    Simulator plc(o);
    plc.Start();
    auto a = UdpAsk(plc.port(), Wire(kBin, read3e));
    EXPECT_EQ(Show(kBin, a.reply), "D1 00 00 FF FF 03 00 04 00 00 00 00 00");
    EXPECT_EQ(a.datagrams, 2);
    EXPECT_NE(a.from_port, plc.port());
    a = UdpAsk(plc.port(0, 1), Wire(kAsc, read4e));
    EXPECT_EQ(Show(kAsc, a.reply), "D500BEEF000000FF03FF00000800000000");
  }
  {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = Frame::k4E;
    o.transport = Transport::kTcp;
    o.code = kAsc;
    o.end_code = 0xC05B;
    o.delay_ms = 30;
    o.duplicate = true;
    Simulator plc(o);
    plc.Start();
    TcpClient client(plc.port());
    const auto start = std::chrono::steady_clock::now();
    client.Send(Wire(kAsc, read4e));
    const std::string error = "D400BEEF000000FF03FF000016C05B00FF03FF0004010000";
    EXPECT_EQ(Show(kAsc, client.Read(2 * error.size())), error + error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
  {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = Frame::k3E;
    o.transport = Transport::kTcp;
    o.drop_rate = 1;
    Simulator plc(o);
    plc.Start();
    TcpClient client(plc.port());
    client.Send(Wire(kBin, read3e));
    EXPECT_TRUE(client.Quiet(300));
    EXPECT_EQ(plc.requests(), 1u);
  }
}

TEST(SimulatorFrames, TraceShowsRunStateChangesAndAsciiAsText) {
  SimulatorOptions o = testing::OnAnyPort();
  o.frame = Frame::k3E;
  o.code = kAsc;
  std::ostringstream trace;
  o.trace = &trace;
  Simulator plc(o);
  plc.Start();
  UdpAsk(plc.port(), Wire(kAsc, "500000FF03FF0000100010100200000001"));
  plc.Stop();
  EXPECT_NE(trace.str().find(" 500000FF03FF0000100010100200000001\n"), std::string::npos)
      << trace.str();
  EXPECT_NE(trace.str().find("\nstate RUN -> STOP\n"), std::string::npos) << trace.str();
}

TEST(SimulatorFrames, SeveralPlcsKeepTheirOwnMemory) {
  SimulatorOptions o = testing::OnAnyPort();
  o.plcs = 3;
  o.more_endpoints = {{Frame::k3E, kBin, Transport::kTcp, 0}};
  Simulator plc(o);
  plc.Start();
  EXPECT_EQ(UdpAsk(plc.port(1, 0), Wire(kBin, "03 FF 00 00 00 00 00 00 20 44 01 00 2A 00")).reply,
            Wire(kBin, "83 00"));
  TcpClient client(plc.port(1, 1));
  client.Send(Wire(kBin, "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 00 00 00 A8 01 00"));
  EXPECT_EQ(Show(kBin, client.Read(13)), "D0 00 00 FF FF 03 00 04 00 00 00 2A 00");
  EXPECT_EQ(plc.Word("D", 0, 1), 42);
  EXPECT_EQ(plc.Word("D", 0, 0), 0);
  EXPECT_EQ(plc.Word("D", 0, 2), 0);
}

// Random requests, half of them behind a well-formed header with a command
// the simulator knows: nothing may crash or read past its input (the
// sanitizer build checks that side), and every reply is well formed.
TEST(SimulatorFrames, AnyRequestGetsAWellFormedReplyOrNone) {
  std::mt19937 rng(5);
  const uint16_t commands[] = {0x0401, 0x1401, 0x0403, 0x1402, 0x0406,
                               0x1001, 0x1002, 0x1003, 0x1006, 0x0101};
  for (Frame frame : {Frame::k3E, Frame::k4E}) {
    for (Code code : {kBin, kAsc}) {
      Plc plc;
      for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> body(rng() % 40);
        for (auto& b : body)
          b = static_cast<uint8_t>(code == kAsc ? "0123456789ABCDEF*DMXZR"[rng() % 22] : rng());
        FieldWriter request(code);
        if (i % 2 == 0) {
          request.Raw(code == kBin
                          ? std::string_view(frame == Frame::k3E ? "\x50\x00" : "\x54\x00", 2)
                      : frame == Frame::k3E ? "5000"
                                            : "5400");
          if (frame == Frame::k4E) {
            request.Number(2, rng() & 0xFFFF);
            request.Number(2, 0);
          }
          request.Number(1, 0);
          request.Number(1, 0xFF);
          request.Number(2, 0x3FF);
          request.Number(1, 0);
          request.Number(2, static_cast<uint32_t>(Width(code, 6) + body.size()));
          request.Number(2, 0);
          request.Number(2, commands[rng() % std::size(commands)]);
          request.Number(2, rng() % 2);
        }
        request.bytes().insert(request.bytes().end(), body.begin(), body.end());
        const std::vector<uint8_t>& bytes = request.bytes();
        const std::vector<uint8_t> reply =
            HandleRequest(frame, code, bytes.data(), bytes.size(), plc);
        if (i % 2 == 0) {
          ASSERT_FALSE(reply.empty());
        }
        if (reply.empty()) continue;
        FieldReader in(reply.data(), reply.size(), code);
        in.Skip(Width(code, frame == Frame::k4E ? 11 : 7));
        const uint32_t length = in.Number(2);
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(length, in.left());
        const uint32_t end = in.Number(2);
        if (end != 0) {
          ASSERT_EQ(in.left(), Width(code, 9));  // the error information
        }
      }
    }
  }
}

TEST(SimulatorFrames, AccessorsCheckTheirAddress) {
  Simulator plc(testing::OnAnyPort());
  plc.SetWord("ZR", 1048575, 9);
  EXPECT_EQ(plc.Word("ZR", 1048575), 9);
  plc.SetBit("TS", 3, true);
  EXPECT_TRUE(plc.Bit("TS", 3));
  EXPECT_THROW(plc.Word('D', 65536), std::out_of_range);
  EXPECT_THROW(plc.SetWord("ZR", 1048576, 1), std::out_of_range);
  EXPECT_THROW(plc.SetBit('M', 65536, true), std::out_of_range);
  EXPECT_THROW(plc.Bit('D', 0), std::out_of_range);   // a word device
  EXPECT_THROW(plc.Word('M', 0), std::out_of_range);  // a bit device
  EXPECT_THROW(plc.Word('Q', 0), std::out_of_range);
  EXPECT_THROW(plc.Word("D", 0, 1), std::out_of_range);  // one PLC only
}

}  // namespace
}  // namespace ravodur::sim
