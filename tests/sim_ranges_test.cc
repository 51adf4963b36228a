// The simulator against the limits its pages and the README promise: every
// field with a range gets values past it (device numbers past the end, point
// counts of 0 and past the maximum, bit values other than 0 and 1, length
// fields that disagree, unknown subcommands, ASCII text that is not hex), on
// every frame and code, over UDP and TCP, and the end code (or the close)
// must be the one documented. Requests are written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/fakes.h"
#include "tests/running_simulator.h"
#include "tests/sim_client.h"
#include "util/hex.h"

namespace ravodur::sim {
namespace {

using testing::Show;
using testing::TcpClient;

constexpr Code kBin = Code::kBinary;
constexpr Code kAsc = Code::kAscii;
constexpr int kNoReply = -1;

// Binary code as hex pairs, ASCII code as its characters; spaces between
// fields are for reading and are dropped.
std::vector<uint8_t> Req(Code code, const std::string& text) {
  if (code == kBin) return testing::Bytes(text);
  std::vector<uint8_t> out;
  for (char c : text)
    if (c != ' ') out.push_back(static_cast<uint8_t>(c));
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// How a case goes over TCP, where the request's own fields cut the stream.
enum class Tcp {
  kGoesOn,  // the same reply, and the next request on the connection is served
  kCloses,  // the same reply (or none), then the connection is closed
  kSkip,    // cut elsewhere: it promises bytes that never come, or its extra bytes
            // start the next request
};

// One simulator with every frame and code on UDP and TCP, on one memory.
class AllEndpoints {
 public:
  explicit AllEndpoints(Profile profile) {
    SimulatorOptions o = testing::OnAnyPort();
    o.profile = std::move(profile);
    for (Frame f : {Frame::k1E, Frame::k3E, Frame::k4E})
      for (Code c : {kBin, kAsc})
        for (Transport t : {Transport::kUdp, Transport::kTcp})
          o.more_endpoints.push_back({f, c, t, 0});
    plc_ = testing::StartSimulator(o);
  }
  uint16_t Port(Frame f, Code c, Transport t) const {
    const auto endpoints = plc_->endpoints();
    for (size_t i = 1; i < endpoints.size(); ++i) {
      const Endpoint& e = endpoints[i];
      if (e.frame == f && e.code == c && e.transport == t) return e.port;
    }
    return 0;
  }

 private:
  std::unique_ptr<Simulator> plc_;
};

// The reply to the request over UDP, or nullopt when none came: the request
// goes first and probe after it from the same socket, so the first datagram
// back is either the request's reply or, when it has none, the probe's.
std::optional<std::vector<uint8_t>> AskUdp(uint16_t port, const std::vector<uint8_t>& request,
                                           const std::vector<uint8_t>& probe,
                                           const std::vector<uint8_t>& probe_reply) {
  testing::UdpSocket client;
  sockaddr_storage to{};
  const sockaddr_in a = testing::Loopback(port);
  std::memcpy(&to, &a, sizeof(a));
  client.SendTo(request, to, sizeof(a));
  client.SendTo(probe, to, sizeof(a));
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < 2) {
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(client.fd(), buf.data(), buf.size(), 0);
    if (n < 0) break;
    buf.resize(static_cast<size_t>(n));
    got.push_back(buf);
    if (buf == probe_reply) break;  // the probe's reply comes last
  }
  if (got.empty()) return std::vector<uint8_t>{};  // not even the probe: shows as a mismatch
  // (A request that is the probe itself is answered by the first of two.)
  if (got.size() == 1 && got[0] == probe_reply && request != probe) return std::nullopt;
  return got[0];
}

// --- 3E and 4E ---------------------------------------------------------------

struct McCase {
  Code code;
  std::string body;  // from the monitoring timer on
  int end;           // the end code, or kNoReply
  Tcp tcp = Tcp::kGoesOn;
  std::optional<int> tcp_end{};      // when TCP, cutting by the length field, answers otherwise
  std::optional<uint32_t> length{};  // the length field, when it is not the body's
  std::string length_text{};         // ASCII: the length field as written
  std::string route{};               // network, PC, I/O and station, when not the usual
};

// The 3E or 4E request of a case: the header, its length field counting the
// body unless the case says otherwise, then the body.
std::vector<uint8_t> McRequest(Frame frame, const McCase& c) {
  const std::vector<uint8_t> body = Req(c.code, c.body);
  const uint32_t n = c.length.value_or(static_cast<uint32_t>(body.size()));
  std::string head;
  if (c.code == kBin) {
    head = frame == Frame::k3E ? "50 00 " : "54 00 34 12 00 00 ";
    head += c.route.empty() ? "00 FF FF 03 00 " : c.route;
    head += testing::Hex({static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
  } else {
    head = frame == Frame::k3E ? "5000" : "540012340000";
    head += c.route.empty() ? "00FF03FF00" : c.route;
    head += c.length_text.empty() ? util::PaddedHex(n, 4) : c.length_text;
  }
  std::vector<uint8_t> out = Req(c.code, head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The CPU model: a request whose reply never changes, and that reply.
McCase ModelRequest(Code code) {
  return {code, code == kBin ? "10 00 01 01 00 00" : "0010 0101 0000", 0};
}
std::vector<uint8_t> ModelReply(Frame frame, Code code) {
  const std::string name = "RAVODUR-SIM     ";
  std::vector<uint8_t> out;
  if (code == kBin) {
    out = Req(code, frame == Frame::k3E ? "D0 00" : "D4 00 34 12 00 00");
    const auto rest = Req(code, "00 FF FF 03 00 14 00 00 00");
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), {0x52, 0x00});
    return out;
  }
  const std::string text = std::string(frame == Frame::k3E ? "D000" : "D40012340000") +
                           "00FF03FF00" + "0018" + "0000" + name + "0052";
  return {text.begin(), text.end()};
}

// Checks a reply against the request: subheader, serial number, route and
// length, then the end code and, after a failure, the error information:
// the request's route, command and subcommand.
void ExpectMcReply(Frame frame, Code code, const std::vector<uint8_t>& request,
                   const std::vector<uint8_t>& reply, int end, const std::string& what) {
  const size_t sub = Width(code, frame == Frame::k4E ? 6 : 2);
  const size_t route = Width(code, 5);
  ASSERT_GE(reply.size(), sub + route + Width(code, 4)) << what << ": " << Show(code, reply);
  const std::vector<uint8_t> want_sub =
      Req(code, frame == Frame::k3E ? (code == kBin ? "D0 00" : "D000")
                                    : (code == kBin ? "D4 00 34 12 00 00" : "D40012340000"));
  EXPECT_TRUE(std::equal(want_sub.begin(), want_sub.end(), reply.begin())) << what;
  EXPECT_TRUE(std::equal(reply.begin() + sub, reply.begin() + sub + route, request.begin() + sub))
      << what;
  FieldReader in(reply.data() + sub + route, reply.size() - sub - route, code);
  const uint32_t length = in.Number(2);
  EXPECT_EQ(length, in.left()) << what;
  const uint32_t got = in.Number(2);
  EXPECT_EQ(got, static_cast<uint32_t>(end)) << what << ": " << Show(code, reply);
  if (got == 0) return;
  ASSERT_EQ(in.left(), Width(code, 9)) << what;
  EXPECT_TRUE(
      std::equal(reply.end() - Width(code, 9), reply.end() - Width(code, 4), request.begin() + sub))
      << what << ": the route";
  // The command and subcommand, as far as they are there and hex.
  FieldReader req(request.data() + sub + route + Width(code, 4),
                  request.size() - sub - route - Width(code, 4), code);
  const uint32_t command = req.Number(2), subcommand = req.Number(2);
  if (req.ok()) {
    FieldReader info(&*(reply.end() - Width(code, 4)), Width(code, 4), code);
    EXPECT_EQ(info.Number(2), command) << what;
    EXPECT_EQ(info.Number(2), subcommand) << what;
  }
}

// Reads one 3E/4E reply off a stream: its header, then what its length
// field says.
std::vector<uint8_t> ReadMcReply(const TcpClient& client, Frame frame, Code code) {
  const size_t header = Width(code, frame == Frame::k4E ? 13 : 9);
  std::vector<uint8_t> reply = client.Read(header);
  if (reply.size() < header) return reply;
  FieldReader in(reply.data() + header - Width(code, 2), Width(code, 2), code);
  const uint32_t length = in.Number(2);
  const std::vector<uint8_t> rest = client.Read(length);
  reply.insert(reply.end(), rest.begin(), rest.end());
  return reply;
}

void RunMcCases(const AllEndpoints& plc, const std::vector<McCase>& cases) {
  for (Frame frame : {Frame::k3E, Frame::k4E}) {
    for (const McCase& c : cases) {
      const std::string what = std::string(frame == Frame::k3E ? "3E " : "4E ") +
                               (c.code == kBin ? "binary " : "ASCII ") + c.body;
      const auto request = McRequest(frame, c);
      const auto probe = McRequest(frame, ModelRequest(c.code));
      const auto probe_reply = ModelReply(frame, c.code);
      const auto udp =
          AskUdp(plc.Port(frame, c.code, Transport::kUdp), request, probe, probe_reply);
      if (c.end == kNoReply) {
        EXPECT_FALSE(udp.has_value()) << what << ": UDP answered " << Show(c.code, *udp);
      } else {
        ASSERT_TRUE(udp.has_value()) << what << ": no UDP reply";
        ExpectMcReply(frame, c.code, request, *udp, c.end, what + " (UDP)");
      }

      // TCP.
      if (c.tcp == Tcp::kSkip) continue;
      TcpClient client(plc.Port(frame, c.code, Transport::kTcp));
      client.Send(request);
      const int end = c.tcp_end.value_or(c.end);
      if (end == kNoReply) {
        EXPECT_TRUE(client.Read(1).empty()) << what << ": TCP answered";
      } else {
        // What the PLC took for the request: as far as its length field says.
        const size_t header = Width(c.code, frame == Frame::k4E ? 13 : 9);
        const size_t taken =
            c.length ? std::min(request.size(), header + *c.length) : request.size();
        const std::vector<uint8_t> framed(request.begin(), request.begin() + taken);
        ExpectMcReply(frame, c.code, framed, ReadMcReply(client, frame, c.code), end,
                      what + " (TCP)");
      }
      if (c.tcp == Tcp::kCloses) {
        EXPECT_TRUE(client.ClosedByPeer()) << what << ": TCP not closed";
      } else {
        client.Send(probe);
        EXPECT_EQ(Show(c.code, ReadMcReply(client, frame, c.code)), Show(c.code, probe_reply))
            << what << ": the connection does not go on";
      }
    }
  }
}

// --- 1E ----------------------------------------------------------------------

struct OneECase {
  Code code;
  std::string request;
  std::string reply;  // the whole reply; empty: none
  Tcp tcp = Tcp::kGoesOn;
};

void RunOneECases(const AllEndpoints& plc, const std::vector<OneECase>& cases) {
  for (const OneECase& c : cases) {
    const std::string what = std::string(c.code == kBin ? "1E binary " : "1E ASCII ") + c.request;
    const auto request = Req(c.code, c.request);
    const auto expected = Req(c.code, c.reply);
    // The CPU model: a request whose reply never changes.
    const auto probe = Req(c.code, c.code == kBin ? "15 FF 0A 00" : "15FF000A");
    const auto probe_reply = Req(c.code, c.code == kBin ? "95 00 52 00" : "95000052");

    const auto udp =
        AskUdp(plc.Port(Frame::k1E, c.code, Transport::kUdp), request, probe, probe_reply);
    if (expected.empty()) {
      EXPECT_FALSE(udp.has_value()) << what << ": UDP answered " << Show(c.code, *udp);
    } else {
      ASSERT_TRUE(udp.has_value()) << what << ": no UDP reply";
      EXPECT_EQ(Show(c.code, *udp), Show(c.code, expected)) << what << " (UDP)";
    }

    if (c.tcp == Tcp::kSkip) continue;
    TcpClient client(plc.Port(Frame::k1E, c.code, Transport::kTcp));
    client.Send(request);
    EXPECT_EQ(Show(c.code, client.Read(std::max<size_t>(expected.size(), 1))),
              Show(c.code, expected))
        << what << " (TCP)";
    if (c.tcp == Tcp::kCloses) {
      EXPECT_TRUE(client.ClosedByPeer()) << what << ": TCP not closed";
    } else {
      client.Send(probe);
      EXPECT_EQ(Show(c.code, client.Read(probe_reply.size())), Show(c.code, probe_reply))
          << what << ": the connection does not go on";
    }
  }
}

// --- The cases ---------------------------------------------------------------

// Batch commands of the 3E/4E binary code, from the monitoring timer on.
const std::string kReadWords = "10 00 01 04 00 00 ";
const std::string kReadBits = "10 00 01 04 01 00 ";
const std::string kWriteWords = "10 00 01 14 00 00 ";
const std::string kWriteBits = "10 00 01 14 01 00 ";
// ... and of the ASCII code.
const std::string kReadWordsA = "0010 0401 0000 ";
const std::string kReadBitsA = "0010 0401 0001 ";
const std::string kWriteWordsA = "0010 1401 0000 ";
const std::string kWriteBitsA = "0010 1401 0001 ";

TEST(SimulatorRanges, ThreeAndFourEBinary) {
  AllEndpoints plc(DefaultProfile());
  RunMcCases(
      plc, {
               // Device numbers: the last point, one past it, a range over the end.
               {kBin, kReadWords + "FF FF 00 A8 01 00", 0},
               {kBin, kReadWords + "00 00 01 A8 01 00", 0xC056},
               {kBin, kReadWords + "FF FF 00 A8 02 00", 0xC056},
               {kBin, kReadWords + "FF FF FF A8 01 00", 0xC056},
               {kBin, kReadWords + "13 00 00 CC 01 00", 0},       // Z19
               {kBin, kReadWords + "14 00 00 CC 01 00", 0xC056},  // Z20
               {kBin, kReadWords + "FF FF 0F B0 01 00", 0},       // ZR1048575
               {kBin, kReadWords + "00 00 10 B0 01 00", 0xC056},
               {kBin, kReadBits + "FF FF 00 90 01 00", 0},  // M65535
               {kBin, kReadBits + "FF FF 00 90 02 00", 0xC056},
               {kBin, kReadBits + "00 00 01 9C 01 00", 0xC056},  // X10000
               {kBin, kReadWords + "F0 FF 00 90 02 00",
                0xC056},  // M65520 in two words: 32 points
                          // Point counts: none, the most, one more.
               {kBin, kReadWords + "00 00 00 A8 00 00", 0xC052},
               {kBin, kReadWords + "00 00 00 A8 C0 03", 0},
               {kBin, kReadWords + "00 00 00 A8 C1 03", 0xC052},
               {kBin, kReadBits + "00 00 00 90 00 00", 0xC051},
               {kBin, kReadBits + "00 00 00 90 00 1C", 0},
               {kBin, kReadBits + "00 00 00 90 01 1C", 0xC051},
               {kBin, kReadWords + "00 00 00 90 C0 03", 0},  // M0 on: 15,360 points as 960 words
                                                             // Devices and units.
               {kBin, kReadWords + "08 00 00 90 01 00", 0xC05C},  // M8 in words
               {kBin, kReadBits + "00 00 00 A8 01 00", 0xC05B},   // D in bits
               {kBin, kReadWords + "00 00 00 01 01 00", 0xC05B},  // no device 01
                                                                  // Commands and subcommands.
               {kBin, "10 00 01 04 02 00 00 00 00 A8 01 00", 0xC059},
               {kBin, "10 00 01 04 80 00 00 00 00 A8 01 00", 0xC059},
               {kBin, "10 00 01 14 03 00 00 00 00 A8 01 00 00 00", 0xC059},
               {kBin, "10 00 03 04 01 00 01 00 00 00 00 A8", 0xC059},
               {kBin, "10 00 02 14 02 00 01 00 00 00 00 A8 00 00", 0xC059},
               {kBin, "10 00 06 04 01 00 01 00 00 00 00 A8 01 00", 0xC059},
               {kBin, "10 00 02 10 01 00 01 00", 0xC059},
               {kBin, "10 00 01 01 01 00", 0xC059},
               {kBin, "10 00 99 09 00 00", 0xC059},
               // Bit values of a batch write: a nibble each, 0 or 1, an odd count
               // padded with a 0 nibble.
               {kBin, kWriteBits + "00 00 00 90 01 00 10", 0},
               {kBin, kWriteBits + "00 00 00 90 01 00 20", 0xC05C},
               {kBin, kWriteBits + "00 00 00 90 01 00 11", 0xC05C},
               {kBin, kWriteBits + "00 00 00 90 02 00 12", 0xC05C},
               {kBin, kWriteBits + "00 00 00 90 02 00 F0", 0xC05C},
               {kBin, kWriteBits + "00 00 00 90 03 00 10 10", 0},
               {kBin, kWriteBits + "00 00 00 90 03 00 10 01", 0xC05C},
               // Data against the points.
               {kBin, kWriteWords + "00 00 00 A8 02 00 00 00", 0xC061},
               {kBin, kWriteWords + "00 00 00 A8 01 00 00 00 00", 0xC061},
               {kBin, kWriteBits + "00 00 00 90 03 00 10", 0xC061},
               {kBin, kReadWords + "00 00 00 A8 01 00 00", 0xC061},
               // Random read: words and double words together, 1 to 192.
               {kBin, "10 00 03 04 00 00 00 00", 0xC054},
               {kBin, "10 00 03 04 00 00 C1 00", 0xC054},
               {kBin, "10 00 03 04 00 00 60 61", 0xC054},
               {kBin, "10 00 03 04 00 00 C0 00" + Repeat(" 00 00 00 A8", 192), 0},
               {kBin, "10 00 03 04 00 00 02 00 00 00 00 A8", 0xC061},
               {kBin, "10 00 03 04 00 00 01 00 00 00 01 A8", 0xC056},
               {kBin, "10 00 03 04 00 00 00 01 FF FF 00 A8", 0xC056},  // a double word from D65535
               {kBin, "10 00 03 04 00 00 01 00 03 00 00 90", 0xC05C},
               {kBin, "10 00 03 04 00 00 01 00 00 00 00 01", 0xC05B},
               // Random write in words and double words.
               {kBin, "10 00 02 14 00 00 00 00", 0xC054},
               {kBin, "10 00 02 14 00 00 C1 00", 0xC054},
               {kBin, "10 00 02 14 00 00 01 00 00 00 01 A8 00 00", 0xC056},
               {kBin, "10 00 02 14 00 00 00 01 FF FF 00 A8 00 00 00 00", 0xC056},
               {kBin, "10 00 02 14 00 00 01 00 03 00 00 90 00 00", 0xC05C},
               {kBin, "10 00 02 14 00 00 01 00 00 00 00 A8", 0xC061},
               // Random write in bits: a byte each, 00 or 01.
               {kBin, "10 00 02 14 01 00 00", 0xC053},
               {kBin, "10 00 02 14 01 00 C1", 0xC053},
               {kBin, "10 00 02 14 01 00 C0" + Repeat(" 00 00 00 90 00", 192), 0},
               {kBin, "10 00 02 14 01 00 01 00 00 00 90 02", 0xC05C},
               {kBin, "10 00 02 14 01 00 01 00 00 00 90 FF", 0xC05C},
               {kBin, "10 00 02 14 01 00 01 00 00 01 90 01", 0xC056},
               {kBin, "10 00 02 14 01 00 01 00 00 00 A8 01", 0xC05B},
               // Multi-block read: 1 to 120 blocks, 960 words in all.
               {kBin, "10 00 06 04 00 00 00 00", 0xC054},
               {kBin, "10 00 06 04 00 00 79 00", 0xC054},
               {kBin, "10 00 06 04 00 00 78 00" + Repeat(" 00 00 00 A8 08 00", 120), 0},
               {kBin, "10 00 06 04 00 00 01 00 00 00 00 A8 00 00", 0xC054},
               {kBin, "10 00 06 04 00 00 01 00 00 00 00 A8 C1 03", 0xC054},
               {kBin, "10 00 06 04 00 00 02 00 00 00 00 A8 E0 01 00 00 00 A8 E1 01", 0xC054},
               {kBin, "10 00 06 04 00 00 01 00 00 00 00 90 01 00", 0xC05B},  // a word block on M
               {kBin, "10 00 06 04 00 00 00 01 00 00 00 A8 01 00", 0xC05B},  // a bit block on D
               {kBin, "10 00 06 04 00 00 00 01 08 00 00 90 01 00", 0xC05C},  // from M8
               {kBin, "10 00 06 04 00 00 01 00 FF FF 00 A8 02 00", 0xC056},
               {kBin, "10 00 06 04 00 00 00 01 F0 FF 00 90 02 00", 0xC056},
               // Remote control: modes and clear modes.
               {kBin, "10 00 01 10 00 00 02 00 00 00", 0xC05C},
               {kBin, "10 00 01 10 00 00 01 00 03 00", 0xC05C},
               {kBin, "10 00 01 10 00 00 03 00 02 00", 0},
               {kBin, "10 00 01 10 00 00 01 00", 0xC061},
               {kBin, "10 00 02 10 00 00 03 00", 0xC05C},  // STOP is never forced
               {kBin, "10 00 02 10 00 00 01 00 00", 0xC061},
               {kBin, "10 00 03 10 00 00 03 00", 0},
               {kBin, "10 00 03 10 00 00 02 00", 0xC05C},
               {kBin, "10 00 06 10 00 00 03 00", 0xC05C},
               {kBin, "10 00 01 01 00 00 00", 0xC061},
               // Length fields. Over TCP the length is what cuts the stream: one that
               // promises more is waited for; one past the longest request (3,596
               // bytes) is refused and ends the connection, as does one that cuts a
               // request short, whose rest starts no request.
               {.code = kBin,
                .body = kReadWords + "00 00 00 A8 01 00",
                .end = 0xC058,
                .tcp = Tcp::kSkip,
                .length = 13},
               {.code = kBin,
                .body = kReadWords + "00 00 00 A8 01 00",
                .end = 0xC058,
                .tcp = Tcp::kCloses,
                .tcp_end = 0xC061,
                .length = 11},
               {.code = kBin,
                .body = kReadWords + "00 00 00 A8 01 00",
                .end = 0xC058,
                .tcp = Tcp::kCloses,
                .length = 2},
               {.code = kBin,
                .body = kReadWords + "00 00 00 A8 01 00",
                .end = 0xC058,
                .tcp = Tcp::kCloses,
                .length = 3597},
               {.code = kBin,
                .body = kReadWords + "00 00 00 A8 01 00",
                .end = 0xC058,
                .tcp = Tcp::kCloses,
                .length = 0xFFFF},
           });
}

TEST(SimulatorRanges, ThreeAndFourEAscii) {
  AllEndpoints plc(DefaultProfile());
  RunMcCases(plc, {
                      {kAsc, kReadWordsA + "D*065535 0001", 0},
                      {kAsc, kReadWordsA + "D*065536 0001", 0xC056},
                      {kAsc, kReadWordsA + "D*999999 0001", 0xC056},
                      {kAsc, kReadWordsA + "D*065535 0002", 0xC056},
                      {kAsc, kReadWordsA + "Z*000020 0001", 0xC056},
                      {kAsc, kReadBitsA + "X*00FFFF 0001", 0},
                      {kAsc, kReadBitsA + "X*010000 0001", 0xC056},
                      {kAsc, kReadWordsA + "D*000000 0000", 0xC052},
                      {kAsc, kReadWordsA + "D*000000 03C0", 0},
                      {kAsc, kReadWordsA + "D*000000 03C1", 0xC052},
                      {kAsc, kReadBitsA + "M*000000 0000", 0xC051},
                      {kAsc, kReadBitsA + "M*000000 1C00", 0},
                      {kAsc, kReadBitsA + "M*000000 1C01", 0xC051},
                      {kAsc, kReadWordsA + "M*000008 0001", 0xC05C},
                      {kAsc, kReadBitsA + "D*000000 0001", 0xC05B},
                      {kAsc, kReadWordsA + "Q*000000 0001", 0xC05B},
                      // Text that is not hex (or not the device's digits), in any field.
                      {kAsc, kReadWordsA + "D*00010A 0001", 0xC050},  // D is decimal
                      {kAsc, kReadBitsA + "X*00FFFG 0001", 0xC050},
                      {kAsc, kReadWordsA + "D*000100 000G", 0xC050},
                      {kAsc, kReadWordsA + "D*000100 000a", 0xC050},  // upper-case only
                      {kAsc, "001G 0401 0000 D*000100 0001", 0xC050},
                      {kAsc, "0010 04G1 0000 D*000100 0001", 0xC050},
                      {kAsc, "0010 0401 00X0 D*000100 0001", 0xC050},
                      {kAsc, kWriteWordsA + "D*000000 0001 12G4", 0xC050},
                      // Subcommands.
                      {kAsc, "0010 0401 0002 D*000000 0001", 0xC059},
                      {kAsc, "0010 0403 0001 01 00 D*000000", 0xC059},
                      {kAsc, "0010 1002 0001 0001", 0xC059},
                      // Bit values: a character each, 0 or 1, no pad.
                      {kAsc, kWriteBitsA + "M*000000 0003 101", 0},
                      {kAsc, kWriteBitsA + "M*000000 0003 102", 0xC05C},
                      {kAsc, kWriteBitsA + "M*000000 0001 F", 0xC05C},
                      {kAsc, kWriteBitsA + "M*000000 0003 10G", 0xC050},
                      {kAsc, kWriteBitsA + "M*000000 0003 1010", 0xC061},
                      {kAsc, "0010 1402 0001 01 M*000000 02", 0xC05C},
                      {kAsc, "0010 1402 0001 01 M*000000 0G", 0xC050},
                      // Counts.
                      {kAsc, "0010 1402 0001 00", 0xC053},
                      {kAsc, "0010 0403 0000 00 00", 0xC054},
                      {kAsc, "0010 0406 0000 79 00", 0xC054},
                      {kAsc, "0010 0406 0000 01 00 D*000000 0000", 0xC054},
                      {kAsc, "0010 1001 0000 0002 00 00", 0xC05C},
                      // Length fields; past the longest request is past 7,192 characters.
                      {.code = kAsc,
                       .body = kReadWordsA + "D*000000 0001",
                       .end = 0xC058,
                       .tcp = Tcp::kSkip,
                       .length = 25},
                      {.code = kAsc,
                       .body = kReadWordsA + "D*000000 0001",
                       .end = 0xC058,
                       .tcp = Tcp::kCloses,
                       .length = 7193},
                      {.code = kAsc,
                       .body = kReadWordsA + "D*000000 0001",
                       .end = 0xC050,
                       .tcp = Tcp::kCloses,
                       .length_text = "00G8"},
                      // Route fields that are not hex: no reply can echo them.
                      {.code = kAsc,
                       .body = kReadWordsA + "D*000000 0001",
                       .end = kNoReply,
                       .tcp = Tcp::kCloses,
                       .route = "0GFF03FF00"},
                  });
}

TEST(SimulatorRanges, ThreeAndFourEOnASmallCpu) {
  AllEndpoints plc(SmallProfile());
  RunMcCases(plc, {
                      {kBin, kReadWords + "00 00 00 B0 01 00", 0xC05B},  // no ZR
                      {kBin, kReadWords + "FF 2F 00 A8 01 00", 0},       // D12287
                      {kBin, kReadWords + "00 30 00 A8 01 00", 0xC056},
                      {kBin, kReadBits + "00 00 00 9C 01 08", 0xC056},   // X0..X800
                      {kBin, kReadWords + "0A 00 00 CC 01 00", 0xC056},  // Z10
                      {kAsc, kReadWordsA + "D*012288 0001", 0xC056},
                      {kAsc, kReadWordsA + "ZR000000 0001", 0xC05B},
                  });
}

// Bytes that do not begin a request of the frame get no reply, and end a
// TCP connection.
TEST(SimulatorRanges, ThreeAndFourEHeadersNoReplyCanAnswer) {
  AllEndpoints plc(DefaultProfile());
  struct Case {
    Frame frame;
    Code code;
    std::string request;
  };
  const Case cases[] = {
      {Frame::k3E, kBin, "51 00 00 FF FF 03 00 06 00 10 00 01 01 00 00"},
      {Frame::k3E, kBin, "54 00 00 FF FF 03 00 06 00 10 00 01 01 00 00"},  // a 4E subheader
      {Frame::k4E, kBin, "54 00 34 12 01 00 00 FF FF 03 00 06 00 10 00 01 01 00 00"},
      {Frame::k3E, kAsc, "5001 00FF03FF00 000C 0010 0101 0000"},
      {Frame::k4E, kAsc, "5400 12G4 0000 00FF03FF00 000C 0010 0101 0000"},
      {Frame::k4E, kAsc, "5400 1234 0001 00FF03FF00 000C 0010 0101 0000"},
  };
  for (const Case& c : cases) {
    const auto request = Req(c.code, c.request);
    const auto probe = McRequest(c.frame, ModelRequest(c.code));
    EXPECT_FALSE(AskUdp(plc.Port(c.frame, c.code, Transport::kUdp), request, probe,
                        ModelReply(c.frame, c.code))
                     .has_value())
        << c.request;
    TcpClient client(plc.Port(c.frame, c.code, Transport::kTcp));
    client.Send(request);
    EXPECT_TRUE(client.Read(1).empty()) << c.request;
    EXPECT_TRUE(client.ClosedByPeer()) << c.request;
  }
}

TEST(SimulatorRanges, OneE) {
  AllEndpoints plc(DefaultProfile());
  const std::string zeros256 = Repeat(" 00 00", 256);
  RunOneECases(
      plc,
      {
          // Device numbers.
          {kBin, "01 FF 0A 00 FF FF 00 00 20 44 01 00", "81 00 00 00"},  // D65535
          {kBin, "01 FF 0A 00 00 00 01 00 20 44 01 00", "81 58"},
          {kBin, "01 FF 0A 00 FF FF 00 00 20 44 02 00", "81 58"},
          {kBin, "01 FF 0A 00 00 FF 00 00 20 44 00 00", "81 00" + zeros256},  // 00: 256 points
          {kBin, "01 FF 0A 00 01 FF 00 00 20 44 00 00", "81 58"},
          {kBin, "00 FF 0A 00 FF FF 00 00 20 4D 01 00", "80 00 00"},  // M65535
          {kBin, "00 FF 0A 00 FF FF 00 00 20 4D 02 00", "80 58"},
          // Devices and units: TS and CS in bit units only.
          {kBin, "00 FF 0A 00 00 00 00 00 20 44 01 00", "80 58"},
          {kBin, "01 FF 0A 00 08 00 00 00 20 4D 01 00", "81 58"},
          {kBin, "01 FF 0A 00 00 00 00 00 53 54 01 00", "81 58"},
          {kBin, "03 FF 0A 00 00 00 00 00 53 43 01 00 00 00", "83 58"},
          {kBin, "00 FF 0A 00 00 00 00 00 53 54 01 00", "80 00 00"},
          {kBin, "01 FF 0A 00 00 00 00 00 4E 54 01 00", "81 00 00 00"},  // TN
          {kBin, "01 FF 0A 00 00 00 00 00 20 51 01 00", "81 56"},
          {kBin, "01 FF 0A 00 00 00 00 00 43 53 01 00",
           "81 56"},  // SC: not in 1E
                      // Commands, PC No., a request short of its fixed part.
          {kBin, "06 FF 0A 00 00 00 00 00 20 44 01 00", "86 50", Tcp::kCloses},
          {kBin, "01 00 0A 00 00 00 00 00 20 44 01 00", "81 5B 10 00"},
          {kBin, "01 FF 0A 00 00 00 00 00 20 44 01", "81 57", Tcp::kSkip},
          {kBin, "13 FF 0A 00 00", "93 57", Tcp::kSkip},
          // Bit values: a nibble each, 0 or 1, an odd count padded with 0.
          {kBin, "02 FF 0A 00 00 00 00 00 20 4D 01 00 10", "82 00"},
          {kBin, "02 FF 0A 00 00 00 00 00 20 4D 01 00 20", "82 57"},
          {kBin, "02 FF 0A 00 00 00 00 00 20 4D 01 00 11", "82 57"},
          {kBin, "02 FF 0A 00 00 00 00 00 20 4D 02 00 12", "82 57"},
          {kBin, "02 FF 0A 00 00 00 00 00 20 4D 03 00 10 01", "82 57"},
          // Data against the points (over TCP the points say where a request ends).
          {kBin, "03 FF 0A 00 00 00 00 00 20 44 02 00 00 00", "83 57", Tcp::kSkip},
          {kBin, "03 FF 0A 00 00 00 00 00 20 44 01 00 00 00 00", "83 57", Tcp::kSkip},
          {kBin, "04 FF 0A 00 00 00 00 00 00 00 20 4D 01", "84 57", Tcp::kSkip},  // 256 for 1
                                                                                  // Random writes.
          {kBin, "04 FF 0A 00 01 00 00 00 00 00 20 4D 02", "84 57"},
          {kBin, "04 FF 0A 00 01 00 00 00 01 00 20 4D 01", "84 58"},
          {kBin, "04 FF 0A 00 01 00 00 00 00 00 20 44 01", "84 58"},
          {kBin, "04 FF 0A 00 01 00 00 00 00 00 20 51 01", "84 56"},
          {kBin, "05 FF 0A 00 01 00 00 00 01 00 20 44 00 00", "85 58"},
          {kBin, "05 FF 0A 00 01 00 00 00 00 00 53 54 00 00", "85 58"},
          {kBin, "05 FF 0A 00 01 00 08 00 00 00 20 4D 00 00", "85 58"},
          {kBin, "05 FF 0A 00 01 00 10 00 00 00 20 4D 00 00", "85 00"},
          {kBin, "15 FF 0A 00", "95 00 52 00"},
          // ASCII: every field hex text, upper case.
          {kAsc, "01FF000A 4420 0000FFFF 01 00", "81000000"},
          {kAsc, "01FF000A 4420 00010000 01 00", "8158"},
          {kAsc, "01FF000A 5453 00000000 01 00", "8158"},
          {kAsc, "01FF000A 4420 0000006G 01 00", "8154"},
          {kAsc, "01FF000A 4420 0000006a 01 00", "8154"},
          {kAsc, "01FG000A 4420 00000064 01 00", "8154"},
          {kAsc, "01FF00GA 4420 00000064 01 00", "8154"},
          {kAsc, "01FF000A 44G0 00000064 01 00", "8154"},
          {kAsc, "03FF000A 4420 00000000 02 00 0001 000G", "8354"},
          {kAsc, "01FF000A 4420 00000064 0G 00", "8154"},  // a read is 12 bytes whatever its count
          {kAsc, "03FF000A 4420 00000064 0G 00 0000", "8354", Tcp::kCloses},  // a write's is not
          {kAsc, "06FF000A 4420 00000064 01 00", "8650", Tcp::kCloses},
          {kAsc, "G1FF000A 4420 00000064 01 00", "",
           Tcp::kCloses},  // no reply code to give
                           // ASCII bit values: a character each, an odd count padded with 0.
          {kAsc, "00FF000A 4D20 00000064 01 00", "800000"},
          {kAsc, "02FF000A 4D20 00000000 03 00 1010", "8200"},
          {kAsc, "02FF000A 4D20 00000000 03 00 1012", "8257"},
          {kAsc, "02FF000A 4D20 00000000 03 00 1011", "8257"},
          {kAsc, "02FF000A 4D20 00000000 03 00 101p", "8254"},
          {kAsc, "02FF000A 4D20 00000000 02 00 12", "8257"},
          {kAsc, "02FF000A 4D20 00000000 02 00 1G", "8254"},
          {kAsc, "02FF000A 4D20 00000000 03 00 101", "8257", Tcp::kSkip},
          {kAsc, "04FF000A 01 00 4D20 00000000 02", "8457"},
          {kAsc, "04FF000A 01 00 4D20 00000000 0G", "8454"},
          {kAsc, "04FF000A 0G 00 4D20 00000000 01", "8454", Tcp::kCloses},
      });
}

TEST(SimulatorRanges, OneEOnASmallCpu) {
  AllEndpoints plc(SmallProfile());
  RunOneECases(plc,
               {
                   {kBin, "01 FF 0A 00 00 00 00 00 20 44 20 00", "81 00" + Repeat(" 00 00", 32)},
                   {kBin, "01 FF 0A 00 00 00 00 00 20 44 21 00", "81 57"},
                   {kBin, "01 FF 0A 00 00 00 00 00 20 44 00 00", "81 57"},  // 00: 256
                   {kBin, "03 FF 0A 00 00 00 00 00 20 44 0B 00" + Repeat(" 00 00", 11), "83 57"},
                   {kBin, "00 FF 0A 00 00 00 00 00 20 4D 41 00", "80 57"},
                   {kBin, "02 FF 0A 00 00 00 00 00 20 4D A1 00" + Repeat(" 00", 81), "82 57"},
                   {kBin, "04 FF 0A 00 A1 00" + Repeat(" 00 00 00 00 20 4D 00", 161), "84 57"},
                   {kBin, "01 FF 0A 00 00 30 00 00 20 44 01 00", "81 58"},  // D12288
                   {kAsc, "01FF000A 4420 00000000 21 00", "8157"},
               });
}

// A request that ends the stream is answered after those before it, and the
// connection closes only once its replies are out, late or twice as they are.
TEST(SimulatorRanges, AStreamEndsAfterItsLastReplies) {
  for (int delay_ms : {0, 50}) {
    SimulatorOptions o = testing::OnAnyPort();
    o.frame = Frame::k3E;
    o.transport = Transport::kTcp;
    o.delay_ms = delay_ms;
    o.duplicate = true;
    auto plc = testing::StartSimulator(o);
    TcpClient client(plc->port());
    std::vector<uint8_t> both = McRequest(Frame::k3E, ModelRequest(kBin));
    const auto last = McRequest(
        Frame::k3E,
        {.code = kBin, .body = kReadWords + "00 00 00 A8 01 00", .end = 0, .length = 0xFFFF});
    both.insert(both.end(), last.begin(), last.end());
    client.Send(both);
    const std::string model = Show(kBin, ModelReply(Frame::k3E, kBin));
    const std::string refusal = "D0 00 00 FF FF 03 00 0B 00 58 C0 00 FF FF 03 00 01 04 00 00";
    for (const std::string& want : {model, model, refusal, refusal}) {
      EXPECT_EQ(Show(kBin, ReadMcReply(client, Frame::k3E, kBin)), want) << delay_ms;
    }
    EXPECT_TRUE(client.ClosedByPeer()) << delay_ms;
  }
}

}  // namespace
}  // namespace ravodur::sim
