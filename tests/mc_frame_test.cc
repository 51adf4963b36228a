// The 1E, 3E and 4E frame codecs: request bytes written out by hand from the
// layouts, refusals, TCP framing and the judgement of replies.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/bit_points.h"
#include "frame/e1_frame.h"
#include "frame/end_codes.h"
#include "frame/mc_commands.h"
#include "frame/mc_data.h"
#include "frame/mc_fields.h"
#include "frame/mc_reply.h"
#include "frame/mc_request.h"
#include "tests/fakes.h"

namespace ravodur::frame {
namespace {

using ravodur::testing::Bytes;
using ravodur::testing::Hex;

// Short names for the three frames and two codes, so that each case in the tables below fits on
// one or two lines; Opts and Iqr combine them into options.
constexpr auto k1E = FrameType::k1E;
constexpr auto k3E = FrameType::k3E;
constexpr auto k4E = FrameType::k4E;
constexpr auto kBin = Code::kBinary;
constexpr auto kAsc = Code::kAscii;

// Each request in these tests uses timer 0x0010 and, unless a serial is given, serial 0x1234. Both
// appear in the expected bytes: the timer as 10 00 (binary) or 0010 (ASCII), and the serial, in 4E
// only, as 34 12 or 1234. Other fields keep FrameOptions' defaults, which the expected bytes pin
// down. These defaults include the Q/L series that the refusals call "ql".
FrameOptions Opts(FrameType frame, Code code, uint16_t serial = 0x1234) {
  FrameOptions o;
  o.frame = frame;
  o.code = code;
  o.timer = 0x0010;
  o.serial = serial;
  return o;
}

// FindDevice returns a pointer, compared with nullptr below. An unknown name such as "Q" therefore
// gives a DeviceRef with no device, and the encoders must refuse it with "no device".
DeviceRef At(std::string_view name, uint32_t head) {
  return {FindDevice(name), head};
}

// Drops every space, including any inside a field. An expectation can therefore never require a
// space character in the request, so the password "Hunt er22" is only used where a refusal is
// expected.
std::string NoSpaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Binary requests as hex pairs, ASCII requests as their characters; the
// expected side is written with spaces between fields, which are dropped.
std::string Render(Code code, const std::vector<uint8_t>& bytes) {
  return code == kAsc ? std::string(bytes.begin(), bytes.end()) : NoSpaces(Hex(bytes));
}

// Builds an ASCII reply from readable text: spaces go and each remaining character becomes one
// byte, so "0004 0123" becomes the eight bytes of "00040123".
std::vector<uint8_t> Chars(std::string_view text) {
  const std::string s = NoSpaces(text);
  return {s.begin(), s.end()};
}

// One reply text serves both codes. For ASCII its characters are the bytes; for binary, Bytes
// reads it as hex pairs. The 1E text "81 00" is thus the bytes 0x81 0x00 in binary, but the
// characters '8' '1' '0' '0' in ASCII.
std::vector<uint8_t> Wire(Code code, std::string_view text) {
  return code == kAsc ? Chars(text) : Bytes(std::string(text));
}

using Encoder = std::function<Result<EncodedRequest>(const FrameOptions&)>;

// One encoder run, checked against its full request and against the Expectation it returns, which
// later frames and judges the reply. data_length counts data bytes in binary and characters in
// ASCII: for example, 3 words are 6 bytes or 12 characters.
struct RequestCase {
  const char* name;
  FrameOptions options;
  Encoder encode;
  std::string bytes;   // hex pairs (binary) or characters (ASCII)
  size_t data_length;  // of the reply's data on success
};

// Stops at the first case that fails to encode, since there are then no bytes to check. Otherwise
// it checks the bytes and checks that the Expectation records the request's own frame and code,
// which the reply tests show the judge uses to refuse, say, a 4E reply to a 3E request.
void ExpectRequests(const std::vector<RequestCase>& cases) {
  for (const RequestCase& c : cases) {
    const auto r = c.encode(c.options);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(Render(c.options.code, r.value().bytes), NoSpaces(c.bytes)) << c.name;
    EXPECT_EQ(r.value().expect.data_length, c.data_length) << c.name;
    EXPECT_EQ(r.value().expect.frame, c.options.frame) << c.name;
    EXPECT_EQ(r.value().expect.code, c.options.code) << c.name;
  }
}

// The builders capture the device name and head by value and look the device up only when the
// encoder runs. A case table can therefore be built once and run against any options. Only the
// string_view is copied, not its characters, so dev must outlive the Encoder; the string literals
// passed here do.
Encoder ReadWords(std::string_view dev, uint32_t head, uint32_t n) {
  return [=](const FrameOptions& o) { return EncodeBatchRead(o, At(dev, head), Unit::kWord, n); };
}
Encoder ReadBits(std::string_view dev, uint32_t head, uint32_t n) {
  return [=](const FrameOptions& o) { return EncodeBatchRead(o, At(dev, head), Unit::kBit, n); };
}
// The values are copied into the lambda, so the encoder can be run again after the caller's vector
// is gone.
Encoder WriteWords(std::string_view dev, uint32_t head, std::vector<uint16_t> v) {
  return [=](const FrameOptions& o) { return EncodeBatchWriteWords(o, At(dev, head), v); };
}
Encoder WriteBits(std::string_view dev, uint32_t head, std::vector<bool> v) {
  return [=](const FrameOptions& o) { return EncodeBatchWriteBits(o, At(dev, head), v); };
}

// In each binary/ASCII pair the data_length differs as the data's code dictates. 3 words give 6
// bytes or 12 characters. 5 bit points give 3 bytes, since points are packed two per byte and the
// last half is padded, but 5 characters, one per point. M read in word units counts 16 points per
// word: 2 words, 4 bytes.
TEST(McRequest, BatchReadAndWriteIn3EAnd4E) {
  ExpectRequests({
      {"3E binary read D100 x3 words", Opts(k3E, kBin), ReadWords("D", 100, 3),
       "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 64 00 00 A8 03 00", 6},
      {"3E ASCII read D100 x3 words", Opts(k3E, kAsc), ReadWords("D", 100, 3),
       "5000 00 FF 03FF 00 0018 0010 0401 0000 D*000100 0003", 12},
      {"3E binary read X1F x5 bits", Opts(k3E, kBin), ReadBits("X", 0x1F, 5),
       "50 00 00 FF FF 03 00 0C 00 10 00 01 04 01 00 1F 00 00 9C 05 00", 3},
      {"3E ASCII read X1F x5 bits", Opts(k3E, kAsc), ReadBits("X", 0x1F, 5),
       "5000 00 FF 03FF 00 0018 0010 0401 0001 X*00001F 0005", 5},
      {"3E binary read M16 x2 words", Opts(k3E, kBin), ReadWords("M", 16, 2),
       "50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 10 00 00 90 02 00", 4},
      {"3E binary write D100", Opts(k3E, kBin), WriteWords("D", 100, {0x1234, 0xFFFF}),
       "50 00 00 FF FF 03 00 10 00 10 00 01 14 00 00 64 00 00 A8 02 00 34 12 FF FF", 0},
      {"3E ASCII write D100", Opts(k3E, kAsc), WriteWords("D", 100, {0x1234, 0xFFFF}),
       "5000 00 FF 03FF 00 0020 0010 1401 0000 D*000100 0002 1234 FFFF", 0},
      {"3E binary write M20 bits", Opts(k3E, kBin), WriteBits("M", 20, {true, false, true}),
       "50 00 00 FF FF 03 00 0E 00 10 00 01 14 01 00 14 00 00 90 03 00 10 10", 0},
      {"3E ASCII write M20 bits", Opts(k3E, kAsc), WriteBits("M", 20, {true, false, true}),
       "5000 00 FF 03FF 00 001B 0010 1401 0001 M*000020 0003 101", 0},
      {"4E binary read D100 x3 words", Opts(k4E, kBin), ReadWords("D", 100, 3),
       "54 00 34 12 00 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 64 00 00 A8 03 00", 6},
      {"4E ASCII read D100 x3 words", Opts(k4E, kAsc), ReadWords("D", 100, 3),
       "5400 1234 0000 00 FF 03FF 00 0018 0010 0401 0000 D*000100 0003", 12},
      {"4E binary read X1F x5 bits", Opts(k4E, kBin), ReadBits("X", 0x1F, 5),
       "54 00 34 12 00 00 00 FF FF 03 00 0C 00 10 00 01 04 01 00 1F 00 00 9C 05 00", 3},
      {"4E binary write D100", Opts(k4E, kBin), WriteWords("D", 100, {0x1234, 0xFFFF}),
       "54 00 34 12 00 00 00 FF FF 03 00 10 00 10 00 01 14 00 00 64 00 00 A8 02 00 34 12 FF FF", 0},
      {"4E ASCII write D100", Opts(k4E, kAsc), WriteWords("D", 100, {0x1234, 0xFFFF}),
       "5400 1234 0000 00 FF 03FF 00 0020 0010 1401 0000 D*000100 0002 1234 FFFF", 0},
      {"4E binary write M20 bits", Opts(k4E, kBin), WriteBits("M", 20, {true, false, true}),
       "54 00 34 12 00 00 00 FF FF 03 00 0E 00 10 00 01 14 01 00 14 00 00 90 03 00 10 10", 0},
      {"4E ASCII write M20 bits", Opts(k4E, kAsc), WriteBits("M", 20, {true, false, true}),
       "5400 1234 0000 00 FF 03FF 00 001B 0010 1401 0001 M*000020 0003 101", 0},
  });
}

// Same timer and serial as Opts, with the series switched to iQ-R. This changes the device fields,
// as the comment below describes, and allows the iQ-R-only devices.
FrameOptions Iqr(FrameType frame, Code code) {
  FrameOptions o = Opts(frame, code);
  o.series = Series::kIQR;
  return o;
}

// The iQ-R form: subcommands 0002 (words) and 0003 (bits); binary devices
// as a 4-byte number and a 2-byte code, ASCII as a 4-character code and 8
// digits.
TEST(McRequest, IqrDeviceAccessIn3EAnd4E) {
  // One word entry and one double word entry, so a successful reply carries 2 + 4 = 6 bytes, or 12
  // characters in ASCII.
  const auto random_read = [](const FrameOptions& o) {
    const DeviceRef words[] = {At("D", 0)};
    const DeviceRef dwords[] = {At("LTN", 2)};
    return EncodeRandomRead(o, words, dwords);
  };
  // No word entries and one double word written: a write, so its expected reply data is empty
  // (data_length 0).
  const auto random_write = [](const FrameOptions& o) {
    const DwordValue dwords[] = {{At("LCN", 1), 0x12345678}};
    return EncodeRandomWriteWords(o, {}, dwords);
  };
  // The iQ-R random bit write carries each point's on/off in 2 bytes (4
  // characters): the bytes of a published request, M5 on and Y2F off.
  const auto random_bits = [](const FrameOptions& o) {
    // M5 on and Y2F off. The same encoder runs later with Q/L options, where each point's state
    // takes 1 byte (2 characters) instead of 2 bytes (4 characters).
    const BitValue bits[] = {{At("M", 5), true}, {At("Y", 0x2F), false}};
    return EncodeRandomWriteBits(o, bits);
  };
  // Long timer contacts and coils are written by random bit write and read
  // as the status word of 4-word batch reads of LTN/LSTN.
  const auto write_lts = [](const FrameOptions& o) {
    const BitValue bits[] = {{At("LTS", 3), true}, {At("LSTC", 0), false}};
    return EncodeRandomWriteBits(o, bits);
  };
  // Three long timers are read as 3 × 4 = 12 words. The expected point count is therefore 000C,
  // and the reply 24 bytes or 48 characters. One LSTN timer below is 4 words, 16 characters.
  const auto read_ltn = [](const FrameOptions& o) {
    return EncodeLongTimerRead(o, At("LTN", 2), 3);
  };
  const auto read_lstn = [](const FrameOptions& o) {
    return EncodeLongTimerRead(o, At("LSTN", 7), 1);
  };
  // Two words of D plus one bit block of M, which counts as one 16-point word. That is 3 words in
  // the reply: 6 bytes or 12 characters.
  const auto blocks = [](const FrameOptions& o) {
    const Block words[] = {{At("D", 0), 2}};
    const Block bits[] = {{At("M", 16), 1}};
    return EncodeMultiBlockRead(o, words, bits);
  };
  // SN, SS and SC are written in iQ-R ASCII under the names STN, STS and STC, as the expected
  // characters show, while the test passes the Q/L names.
  ExpectRequests({
      {"binary read D100 x3 words", Iqr(k3E, kBin), ReadWords("D", 100, 3),
       "50 00 00 FF FF 03 00 0E 00 10 00 01 04 02 00 64 00 00 00 A8 00 03 00", 6},
      {"ASCII read D100 x3 words", Iqr(k3E, kAsc), ReadWords("D", 100, 3),
       "5000 00 FF 03FF 00 001C 0010 0401 0002 D*** 00000100 0003", 12},
      {"binary read X1F x5 bits", Iqr(k3E, kBin), ReadBits("X", 0x1F, 5),
       "50 00 00 FF FF 03 00 0E 00 10 00 01 04 03 00 1F 00 00 00 9C 00 05 00", 3},
      {"ASCII read X1F x5 bits", Iqr(k3E, kAsc), ReadBits("X", 0x1F, 5),
       "5000 00 FF 03FF 00 001C 0010 0401 0003 X*** 0000001F 0005", 5},
      {"binary write RD5", Iqr(k3E, kBin), WriteWords("RD", 5, {0x1234}),
       "50 00 00 FF FF 03 00 10 00 10 00 01 14 02 00 05 00 00 00 2C 00 01 00 34 12", 0},
      {"ASCII write RD5", Iqr(k3E, kAsc), WriteWords("RD", 5, {0x1234}),
       "5000 00 FF 03FF 00 0020 0010 1401 0002 RD** 00000005 0001 1234", 0},
      {"binary random bit write LTS3 on, LSTC0 off", Iqr(k3E, kBin), write_lts,
       "50 00 00 FF FF 03 00 17 00 10 00 02 14 03 00 02 03 00 00 00 51 00 01 00 00 00 00 00 58 "
       "00 00 00",
       0},
      {"ASCII random bit write LTS3 on, LSTC0 off", Iqr(k3E, kAsc), write_lts,
       "5000 00 FF 03FF 00 002E 0010 1402 0003 02 LTS* 00000003 0001 LSTC 00000000 0000", 0},
      {"binary read LTN2 x3 timers", Iqr(k3E, kBin), read_ltn,
       "50 00 00 FF FF 03 00 0E 00 10 00 01 04 02 00 02 00 00 00 52 00 0C 00", 24},
      {"ASCII read LTN2 x3 timers", Iqr(k3E, kAsc), read_ltn,
       "5000 00 FF 03FF 00 001C 0010 0401 0002 LTN* 00000002 000C", 48},
      {"binary read SN16 x1 word", Iqr(k3E, kBin), ReadWords("SN", 16, 1),
       "50 00 00 FF FF 03 00 0E 00 10 00 01 04 02 00 10 00 00 00 C8 00 01 00", 2},
      {"ASCII read SN16 x1 word", Iqr(k3E, kAsc), ReadWords("SN", 16, 1),
       "5000 00 FF 03FF 00 001C 0010 0401 0002 STN* 00000016 0001", 4},
      {"ASCII read SS5 x2 bits", Iqr(k3E, kAsc), ReadBits("SS", 5, 2),
       "5000 00 FF 03FF 00 001C 0010 0401 0003 STS* 00000005 0002", 2},
      {"ASCII write SC2 on", Iqr(k3E, kAsc), WriteBits("SC", 2, {true}),
       "5000 00 FF 03FF 00 001D 0010 1401 0003 STC* 00000002 0001 1", 0},
      {"binary random read D0, LTN2", Iqr(k3E, kBin), random_read,
       "50 00 00 FF FF 03 00 14 00 10 00 03 04 02 00 01 01 00 00 00 00 A8 00 02 00 00 00 52 00", 6},
      {"ASCII random read D0, LTN2", Iqr(k3E, kAsc), random_read,
       "5000 00 FF 03FF 00 0028 0010 0403 0002 01 01 D*** 00000000 LTN* 00000002", 12},
      {"binary random write LCN1", Iqr(k3E, kBin), random_write,
       "50 00 00 FF FF 03 00 12 00 10 00 02 14 02 00 00 01 01 00 00 00 56 00 78 56 34 12", 0},
      {"ASCII random write LCN1", Iqr(k3E, kAsc), random_write,
       "5000 00 FF 03FF 00 0024 0010 1402 0002 00 01 LCN* 00000001 12345678", 0},
      {"binary random bit write M5 on, Y2F off", Iqr(k3E, kBin), random_bits,
       "50 00 00 FF FF 03 00 17 00 10 00 02 14 03 00 02 05 00 00 00 90 00 01 00 2F 00 00 00 9D "
       "00 00 00",
       0},
      {"ASCII random bit write M5 on, Y2F off", Iqr(k3E, kAsc), random_bits,
       "5000 00 FF 03FF 00 002E 0010 1402 0003 02 M*** 00000005 0001 Y*** 0000002F 0000", 0},
      {"Q/L binary random bit write M5 on, Y2F off: 1 byte", Opts(k3E, kBin), random_bits,
       "50 00 00 FF FF 03 00 11 00 10 00 02 14 01 00 02 05 00 00 90 01 2F 00 00 9D 00", 0},
      {"Q/L ASCII random bit write M5 on, Y2F off: 2 characters", Opts(k3E, kAsc), random_bits,
       "5000 00 FF 03FF 00 0022 0010 1402 0001 02 M*000005 01 Y*00002F 00", 0},
      {"binary blocks D0 x2, M16 x1", Iqr(k3E, kBin), blocks,
       "50 00 00 FF FF 03 00 18 00 10 00 06 04 02 00 01 01 00 00 00 00 A8 00 02 00 10 00 00 00 "
       "90 00 01 00",
       6},
      {"ASCII blocks D0 x2, M16 x1", Iqr(k3E, kAsc), blocks,
       "5000 00 FF 03FF 00 0030 0010 0406 0002 01 01 D*** 00000000 0002 M*** 00000016 0001", 12},
      {"4E binary read D100 x3 words", Iqr(k4E, kBin), ReadWords("D", 100, 3),
       "54 00 34 12 00 00 00 FF FF 03 00 0E 00 10 00 01 04 02 00 64 00 00 00 A8 00 03 00", 6},
      {"4E ASCII read LSTN7 x1 timer", Iqr(k4E, kAsc), read_lstn,
       "5400 1234 0000 00 FF 03FF 00 001C 0010 0401 0002 LSTN 00000007 0004", 16},
  });
}

// The commands beyond device access, in both series where their bytes
// differ (monitor registration) and in one where they do not.
TEST(McRequest, BufferPasswordLoopbackClearAndMonitorIn3E) {
  // Two words from a module's buffer: 4 bytes or 8 characters back. The case list expects the very
  // same bytes under iQ-R, unlike device access.
  const auto buffer_read = [](const FrameOptions& o) {
    return EncodeModuleBufferRead(o, {0x3E0, 10}, 2);
  };
  // Captured by reference in buffer_write. It outlives every call because ExpectRequests runs
  // before this test returns.
  const std::vector<uint16_t> one = {0xABCD};
  const auto buffer_write = [&](const FrameOptions& o) {
    return EncodeModuleBufferWrite(o, {0x2, 0}, one);
  };
  // Q/L passwords here are four characters. The iQ-R one is seven, and the expected bytes carry
  // each as its plain characters after a length (0004 or 0007).
  const auto unlock = [](const FrameOptions& o) { return EncodeRemoteUnlock(o, "1234"); };
  const auto lock = [](const FrameOptions& o) { return EncodeRemoteLock(o, "1234"); };
  const auto unlock_iqr = [](const FrameOptions& o) { return EncodeRemoteUnlock(o, "secret1"); };
  // The reply echoes a count and the characters, so data_length is count plus characters. In 3E/4E
  // that is 2 + 5 = 7 bytes or 4 + 5 = 9 characters. In 1E it is 1 + 5 = 6 bytes or 2 + 5 = 7
  // characters, since 1E's count is one byte.
  const auto loopback = [](const FrameOptions& o) { return EncodeLoopback(o, "ABCDE"); };
  const auto clear = [](const FrameOptions& o) { return EncodeErrorClear(o); };
  // Registers one word and one double word for monitoring. A registration only stores them, so its
  // reply carries no data.
  const auto enter = [](const FrameOptions& o) {
    const DeviceRef words[] = {At("D", 0)};
    const DeviceRef dwords[] = {At("D", 10)};
    return EncodeMonitorRegister(o, words, dwords);
  };
  // Monitoring then returns the registered values: one word and one double word, 6 bytes or 12
  // characters, whatever the two numbers passed here.
  const auto monitor = [](const FrameOptions& o) { return EncodeMonitor(o, 1, 1); };
  ExpectRequests({
      {"binary buffer read U3E0\\G10 x2", Opts(k3E, kBin), buffer_read,
       "50 00 00 FF FF 03 00 0E 00 10 00 01 06 00 00 14 00 00 00 04 00 E0 03", 4},
      {"ASCII buffer read U3E0\\G10 x2", Opts(k3E, kAsc), buffer_read,
       "5000 00 FF 03FF 00 001C 0010 0601 0000 00000014 0004 03E0", 8},
      {"iQ-R binary buffer read: the same", Iqr(k3E, kBin), buffer_read,
       "50 00 00 FF FF 03 00 0E 00 10 00 01 06 00 00 14 00 00 00 04 00 E0 03", 4},
      {"binary buffer write U2\\G0", Opts(k3E, kBin), buffer_write,
       "50 00 00 FF FF 03 00 10 00 10 00 01 16 00 00 00 00 00 00 02 00 02 00 CD AB", 0},
      {"ASCII buffer write U2\\G0", Opts(k3E, kAsc), buffer_write,
       "5000 00 FF 03FF 00 0020 0010 1601 0000 00000000 0002 0002 ABCD", 0},
      {"binary unlock", Opts(k3E, kBin), unlock,
       "50 00 00 FF FF 03 00 0C 00 10 00 30 16 00 00 04 00 31 32 33 34", 0},
      {"ASCII unlock", Opts(k3E, kAsc), unlock, "5000 00 FF 03FF 00 0014 0010 1630 0000 0004 1234",
       0},
      {"binary lock", Opts(k3E, kBin), lock,
       "50 00 00 FF FF 03 00 0C 00 10 00 31 16 00 00 04 00 31 32 33 34", 0},
      {"iQ-R binary unlock", Iqr(k3E, kBin), unlock_iqr,
       "50 00 00 FF FF 03 00 0F 00 10 00 30 16 00 00 07 00 73 65 63 72 65 74 31", 0},
      {"iQ-R ASCII unlock", Iqr(k3E, kAsc), unlock_iqr,
       "5000 00 FF 03FF 00 0017 0010 1630 0000 0007 secret1", 0},
      {"binary loopback", Opts(k3E, kBin), loopback,
       "50 00 00 FF FF 03 00 0D 00 10 00 19 06 00 00 05 00 41 42 43 44 45", 7},
      {"ASCII loopback", Opts(k3E, kAsc), loopback,
       "5000 00 FF 03FF 00 0015 0010 0619 0000 0005 ABCDE", 9},
      {"binary error clear", Opts(k3E, kBin), clear, "50 00 00 FF FF 03 00 06 00 10 00 17 16 00 00",
       0},
      {"ASCII error clear", Opts(k3E, kAsc), clear, "5000 00 FF 03FF 00 000C 0010 1617 0000", 0},
      {"binary monitor registration", Opts(k3E, kBin), enter,
       "50 00 00 FF FF 03 00 10 00 10 00 01 08 00 00 01 01 00 00 00 A8 0A 00 00 A8", 0},
      {"ASCII monitor registration", Opts(k3E, kAsc), enter,
       "5000 00 FF 03FF 00 0020 0010 0801 0000 01 01 D*000000 D*000010", 0},
      {"iQ-R binary monitor registration", Iqr(k3E, kBin), enter,
       "50 00 00 FF FF 03 00 14 00 10 00 01 08 02 00 01 01 00 00 00 00 A8 00 0A 00 00 00 A8 00", 0},
      {"iQ-R ASCII monitor registration", Iqr(k3E, kAsc), enter,
       "5000 00 FF 03FF 00 0028 0010 0801 0002 01 01 D*** 00000000 D*** 00000010", 0},
      {"binary monitor", Opts(k3E, kBin), monitor, "50 00 00 FF FF 03 00 06 00 10 00 02 08 00 00",
       6},
      {"ASCII monitor", Iqr(k3E, kAsc), monitor, "5000 00 FF 03FF 00 000C 0010 0802 0000", 12},
      {"4E binary loopback", Opts(k4E, kBin), loopback,
       "54 00 34 12 00 00 00 FF FF 03 00 0D 00 10 00 19 06 00 00 05 00 41 42 43 44 45", 7},
      {"1E binary loopback", Opts(k1E, kBin), loopback, "16 FF 10 00 05 41 42 43 44 45", 6},
      {"1E ASCII loopback", Opts(k1E, kAsc), loopback, "16 FF 0010 05 ABCDE", 7},
  });
}

// Secret records the offset and size of the password in the request bytes. For an iQ-R unlock in
// either code, the password is the last field, so offset + size equals the request length.
TEST(McRequest, ThePasswordIsTheRequestsSecretAndNoRefusalQuotesIt) {
  for (const Code code : {kBin, kAsc}) {
    const auto r = EncodeRemoteUnlock(Iqr(k3E, code), "Hunter22");
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& bytes = r.value().bytes;
    const Secret s = r.value().secret;
    ASSERT_EQ(s.size, 8u);
    EXPECT_EQ(std::string(bytes.begin() + static_cast<ptrdiff_t>(s.offset),
                          bytes.begin() + static_cast<ptrdiff_t>(s.offset + s.size)),
              "Hunter22");
    EXPECT_EQ(s.offset + s.size, bytes.size());
  }
  // A 4-character Q/L password gives a Secret of 4 bytes: the Secret spans the characters only,
  // not their length field.
  EXPECT_EQ(EncodeRemoteUnlock(Opts(k3E, kBin), "1234").value().secret.size, 4u);
  // A refused password is not repeated back, whatever the reason.
  for (const auto& [options, password] :
       std::vector<std::pair<FrameOptions, std::string>>{{Opts(k3E, kBin), "Hunter22"},
                                                         {Iqr(k3E, kBin), "Hunt"},
                                                         {Iqr(k3E, kAsc), "Hunt er22"},
                                                         {Opts(k1E, kBin), "Hunt"}}) {
    // Every pair here is refused, for differing reasons: an 8-character password with Q/L, and,
    // with iQ-R, a short one and one with a space. Any password is refused in 1E. The check is
    // that no refusal contains even "Hunt", the prefix all four share.
    const auto r = EncodeRemoteUnlock(options, password);
    ASSERT_FALSE(r.ok()) << password;
    EXPECT_EQ(r.error().find("Hunt"), std::string::npos) << r.error();
  }
}

// Each case names a piece of text its refusal must contain. The closing check shows that the iQ-R
// binary head takes any 32-bit number, whereas ASCII stops at 8 decimal digits (D99999999).
TEST(McRequest, IqrDevicesAndFieldsAreRefusedWhereTheyDoNotFit) {
  struct Case {
    const char* name;
    FrameOptions options;
    Encoder encode;
    const char* says;
  };
  // Returns an encoder that reads one double word of the named device at head 0, with no word
  // entries. dev is captured as a string_view, which holds here because only literals are passed.
  const auto read_dword = [](std::string_view dev) {
    return [dev](const FrameOptions& o) {
      const DeviceRef dwords[] = {At(dev, 0)};
      return EncodeRandomRead(o, {}, dwords);
    };
  };
  // Following the comment above, long timer contacts and coils (LTS, LTC, LSTS, LSTC) are reached
  // only by random bit write and the LTN/LSTN status word. Each other command must refuse them and
  // name that way in, e.g. "LTN" or "random bit write".
  const Case cases[] = {
      {"LTN with ql", Opts(k3E, kBin), read_dword("LTN"), "the series is ql"},
      {"RD with ql", Opts(k4E, kAsc), ReadWords("RD", 0, 1), "iqr series"},
      {"LTS bits with ql", Opts(k3E, kBin), ReadBits("LTS", 0, 1), "iqr series"},
      {"LTN in 1E", Opts(k1E, kBin), ReadWords("LTN", 0, 1), "1E has no device LTN"},
      {"LTN as words", Iqr(k3E, kBin), ReadWords("LTN", 0, 2), "32-bit values"},
      {"LZ written as words", Iqr(k3E, kAsc), WriteWords("LZ", 0, {1, 2}), "32-bit values"},
      {"past 8 decimal digits", Iqr(k3E, kAsc), ReadWords("D", 100000000, 1), "D99999999"},
      {"255 loopback characters in 1E", Opts(k1E, kBin),
       [](const FrameOptions& o) { return EncodeLoopback(o, std::string(255, 'A')); },
       "at most 254"},
      {"loopback of lower case", Opts(k3E, kBin),
       [](const FrameOptions& o) { return EncodeLoopback(o, "0a"); }, "0-9 and A-F"},
      {"961 buffer words", Opts(k3E, kBin),
       [](const FrameOptions& o) {
         // One word past the 960-word limit that the refusal quotes.
         return EncodeModuleBufferRead(o, {0x3E0, 0}, 961);
       },
       "at most 960"},
      // CPUs answer 4030/4031 to long timer contacts and coils here.
      {"LTS in batch read", Iqr(k3E, kBin), ReadBits("LTS", 0, 1), "LTN"},
      {"LTC in batch write", Iqr(k3E, kAsc), WriteBits("LTC", 0, {true}), "random bit write"},
      {"LSTS as words", Iqr(k3E, kBin), ReadWords("LSTS", 0, 1), "LSTN"},
      {"LTS as a random read word entry", Iqr(k3E, kBin),
       [](const FrameOptions& o) {
         const DeviceRef words[] = {At("LTS", 0)};
         return EncodeRandomRead(o, words, {});
       },
       "random read"},
      {"LSTC as a random read double word", Iqr(k3E, kBin), read_dword("LSTC"), "random read"},
      {"LTC in a multi-block read", Iqr(k4E, kBin),
       [](const FrameOptions& o) {
         const Block bits[] = {{At("LTC", 0), 1}};
         return EncodeMultiBlockRead(o, {}, bits);
       },
       "multi-block"},
      {"LTS registered for monitoring", Iqr(k3E, kBin),
       [](const FrameOptions& o) {
         const DeviceRef words[] = {At("LTS", 0)};
         return EncodeMonitorRegister(o, words, {});
       },
       "monitor registration"},
      {"LCN read as long timers", Iqr(k3E, kBin),
       [](const FrameOptions& o) { return EncodeLongTimerRead(o, At("LCN", 0), 1); },
       "not a long timer"},
      {"241 long timers", Iqr(k3E, kBin),
       [](const FrameOptions& o) { return EncodeLongTimerRead(o, At("LTN", 0), 241); },
       "at most 240"},
      {"long timers with ql", Opts(k3E, kBin),
       [](const FrameOptions& o) { return EncodeLongTimerRead(o, At("LTN", 0), 1); }, "iqr series"},
  };
  // Stops at the first case that encodes successfully; each refusal message is shown when its text
  // is missing.
  for (const Case& c : cases) {
    const auto r = c.encode(c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.name << ": " << r.error();
  }
  // The iQ-R binary field holds every 32-bit number.
  EXPECT_TRUE(EncodeBatchRead(Iqr(k3E, kBin), At("D", 0xFFFFFFFF), Unit::kWord, 1).ok());
}

// A 3E ASCII loopback reply must echo a 4-character count and then exactly the characters sent. A
// count of 0003, or a missing character, is refused rather than accepted as a shorter echo.
TEST(McRequest, ALoopbackReplyMustEchoTheCountAndCharacters) {
  const auto r = EncodeLoopback(Opts(k3E, kAsc), "0123");
  ASSERT_TRUE(r.ok());
  const Expectation& e = r.value().expect;
  EXPECT_EQ(DecodeLoopback(e, Chars("0004 0123")).value(), "0123");
  EXPECT_FALSE(DecodeLoopback(e, Chars("0003 0123")).ok());
  EXPECT_FALSE(DecodeLoopback(e, Chars("0004 012")).ok());
  const auto r1 = EncodeLoopback(Opts(k1E, kBin), "0123");
  ASSERT_TRUE(r1.ok());
  // In 1E binary the echoed count is a single byte (04) before the four characters.
  EXPECT_EQ(DecodeLoopback(r1.value().expect, Bytes("04 30 31 32 33")).value(), "0123");
  EXPECT_FALSE(DecodeLoopback(r1.value().expect, Bytes("04 30 31 32 34")).value() == "0123");
}

// Route and timer go into fixed header positions. Binary writes 16-bit fields low byte first, so
// timer 0x0A0B is sent as 0B 0A and module I/O 0x03E0 as E0 03. ASCII writes them as four hex
// digits, 0A0B and 03E0.
TEST(McRequest, RouteAndTimerGoWhereTheLayoutPutsThem) {
  FrameOptions o = Opts(k3E, kBin);
  o.route = {0x01, 0x02, 0x03E0, 0x05};
  o.timer = 0x0A0B;
  ExpectRequests({{"binary", o, ReadWords("D", 0, 1),
                   "50 00 01 02 E0 03 05 0C 00 0B 0A 01 04 00 00 00 00 00 A8 01 00", 2}});
  o.code = kAsc;
  ExpectRequests({{"ASCII", o, ReadWords("D", 0, 1),
                   "5000 01 02 03E0 05 0018 0A0B 0401 0000 D*000000 0001", 4}});
}

// Each Q/L device name maps to a one-byte binary code and a two-character ASCII code. hex says
// whether the device's heads are written as hex digits or decimal digits in ASCII.
TEST(McRequest, EveryDeviceCodeInBothCodes) {
  struct Case {
    const char* name;
    uint8_t binary;
    const char* ascii;
    bool hex;  // heads written in hex
  };
  const Case cases[] = {
      {"SM", 0x91, "SM", false}, {"SD", 0xA9, "SD", false}, {"X", 0x9C, "X*", true},
      {"Y", 0x9D, "Y*", true},   {"M", 0x90, "M*", false},  {"L", 0x92, "L*", false},
      {"F", 0x93, "F*", false},  {"V", 0x94, "V*", false},  {"B", 0xA0, "B*", true},
      {"D", 0xA8, "D*", false},  {"W", 0xB4, "W*", true},   {"TS", 0xC1, "TS", false},
      {"TC", 0xC0, "TC", false}, {"TN", 0xC2, "TN", false}, {"SS", 0xC7, "SS", false},
      {"SC", 0xC6, "SC", false}, {"SN", 0xC8, "SN", false}, {"CS", 0xC4, "CS", false},
      {"CC", 0xC3, "CC", false}, {"CN", 0xC5, "CN", false}, {"SB", 0xA1, "SB", true},
      {"SW", 0xB5, "SW", true},  {"S", 0x98, "S*", false},  {"DX", 0xA2, "DX", true},
      {"DY", 0xA3, "DY", true},  {"Z", 0xCC, "Z*", false},  {"R", 0xAF, "R*", false},
      {"ZR", 0xB0, "ZR", false},
  };
  // Every device the Q/L form names; the iQ-R-only ones have their own table.
  size_t ql_devices = 0;
  // Counts the devices in the global table that the Q/L form can name. A device added to the table
  // without a row here makes the size check fail.
  for (const Device& d : Devices()) ql_devices += IsIqrOnly(d) ? 0 : 1;
  EXPECT_EQ(std::size(cases), ql_devices);
  for (const Case& c : cases) {
    ASSERT_NE(FindDevice(c.name), nullptr) << c.name;
    // Word units reach every device; the device field starts at byte 15
    // (binary) and character 30 (ASCII).
    const auto bin = EncodeBatchRead(Opts(k3E, kBin), At(c.name, 0x10), Unit::kWord, 1);
    ASSERT_TRUE(bin.ok()) << c.name << ": " << bin.error();
    // Head 0x10 in three bytes, low first, gives 100000, followed by one device code byte. These
    // are 8 hex characters, starting at character 30 (byte 15 × 2).
    EXPECT_EQ(Render(kBin, bin.value().bytes).substr(30, 8), "100000" + Hex({c.binary})) << c.name;
    const auto asc = EncodeBatchRead(Opts(k3E, kAsc), At(c.name, 0x10), Unit::kWord, 1);
    ASSERT_TRUE(asc.ok()) << c.name << ": " << asc.error();
    // The ASCII device code comes first, padded to two characters with '*'. The head follows:
    // 000010 for hex devices and 000016 (decimal 16) for the others, from the same head 0x10.
    EXPECT_EQ(Render(kAsc, asc.value().bytes).substr(30, 8),
              std::string(c.ascii) + (c.hex ? "000010" : "000016"))
        << c.name;
  }
}

// 1E gives each device a two-byte code, listed as it is sent in binary, low byte first.
TEST(McRequest, EveryDeviceOf1EInBothCodes) {
  struct Case {
    const char* name;
    const char* binary;  // as sent, low byte first
    const char* ascii;
  };
  const Case cases[] = {
      {"D", "20 44", "4420"},  {"R", "20 52", "5220"},  {"TN", "4E 54", "544E"},
      {"TS", "53 54", "5453"}, {"CN", "4E 43", "434E"}, {"CS", "53 43", "4353"},
      {"X", "20 58", "5820"},  {"Y", "20 59", "5920"},  {"M", "20 4D", "4D20"},
      {"S", "20 53", "5320"},  {"B", "20 42", "4220"},  {"F", "20 46", "4620"},
      {"W", "20 57", "5720"},
  };
  size_t in_1e = 0;
  // Devices with a non-zero code_1e are exactly those that 1E can reach, so the table must have
  // one row for each.
  for (const Device& d : Devices()) in_1e += d.code_1e != 0;
  EXPECT_EQ(std::size(cases), in_1e);
  for (const Case& c : cases) {
    // Bit devices are read in bit units and word devices in word units, because 1E refuses some
    // bit devices in words (the TS cases in the refusal test below).
    const Unit unit = FindDevice(c.name)->kind == DeviceKind::kBit ? Unit::kBit : Unit::kWord;
    const auto bin = EncodeBatchRead(Opts(k1E, kBin), At(c.name, 0x64), unit, 3);
    ASSERT_TRUE(bin.ok()) << c.name << ": " << bin.error();
    // From byte 4 (character 8 of the hex), the head 0x64 takes four bytes, low first, followed by
    // the two-byte device code.
    EXPECT_EQ(Render(kBin, bin.value().bytes).substr(8, 12),
              NoSpaces(std::string("64 00 00 00 ") + c.binary))
        << c.name;
    const auto asc = EncodeBatchRead(Opts(k1E, kAsc), At(c.name, 0x64), unit, 3);
    ASSERT_TRUE(asc.ok()) << c.name << ": " << asc.error();
    // ASCII puts the device code first, as four hex characters high byte first, then the head as 8
    // hex digits. The binary bytes 20 44 therefore read as 4420.
    EXPECT_EQ(Render(kAsc, asc.value().bytes).substr(8, 12), std::string(c.ascii) + "00000064")
        << c.name;
  }
}

TEST(McRequest, OctalXAndYHeads) {
  // Octal numbering changes only X and Y, and only how ASCII writes their heads; other hex
  // devices, such as B, stay hex.
  FrameOptions o = Opts(k3E, kAsc);
  o.xy = XyNumbering::kOctal;
  // X17 and Y20 in octal are points 15 and 16: ASCII writes octal digits,
  // binary the number.
  ExpectRequests({
      {"ASCII X17", o, ReadBits("X", 017, 1),
       "5000 00 FF 03FF 00 0018 0010 0401 0001 X*000017 0001", 1},
      {"ASCII Y20", o, ReadBits("Y", 020, 1),
       "5000 00 FF 03FF 00 0018 0010 0401 0001 Y*000020 0001", 1},
      // Other hex devices keep hex.
      {"ASCII B1F", o, ReadBits("B", 0x1F, 1),
       "5000 00 FF 03FF 00 0018 0010 0401 0001 B*00001F 0001", 1},
  });
  // Binary heads are numbers whatever the numbering, so octal X17 is sent as the byte 0F.
  o.code = kBin;
  ExpectRequests({{"binary X17", o, ReadBits("X", 017, 1),
                   "50 00 00 FF FF 03 00 0C 00 10 00 01 04 01 00 0F 00 00 9C 01 00", 1}});
}

TEST(McRequest, RandomReadAndWriteMultiBlockRemoteAndModel) {
  // Two word entries (M16 here is 16 points read as one word) and one double word: 2 × 2 + 4 = 8
  // bytes, or 16 characters.
  const std::vector<DeviceRef> words = {At("D", 100), At("M", 16)};
  const std::vector<DeviceRef> dwords = {At("D", 200)};
  const Encoder random_read = [&](const FrameOptions& o) {
    return EncodeRandomRead(o, words, dwords);
  };
  const std::vector<WordValue> wv = {{At("D", 100), 0x1234}};
  const std::vector<DwordValue> dv = {{At("D", 200), 0x12345678}};
  const Encoder random_words = [&](const FrameOptions& o) {
    return EncodeRandomWriteWords(o, wv, dv);
  };
  const std::vector<BitValue> bv = {{At("M", 5), true}, {At("Y", 0x2F), false}};
  const Encoder random_bits = [&](const FrameOptions& o) { return EncodeRandomWriteBits(o, bv); };
  // Word blocks of 4 and 2 words plus a bit block of one word make 7 words in the reply: 14 bytes
  // or 28 characters.
  const std::vector<Block> wb = {{At("D", 0), 4}, {At("W", 0x100), 2}};
  const std::vector<Block> bb = {{At("M", 0), 1}};
  const Encoder blocks = [&](const FrameOptions& o) { return EncodeMultiBlockRead(o, wb, bb); };
  // These commands all succeed with no data, except the CPU model. The McData test below decodes
  // the model as a 16-character name plus a 2-byte code, which gives 18 bytes or 20 characters.
  const Encoder run = [](const FrameOptions& o) { return EncodeRemoteRun(o); };
  const Encoder forced_run = [](const FrameOptions& o) {
    return EncodeRemoteRun(o, true, ClearMode::kAll);
  };
  const Encoder stop = [](const FrameOptions& o) { return EncodeRemoteStop(o); };
  const Encoder pause = [](const FrameOptions& o) { return EncodeRemotePause(o, true); };
  const Encoder reset = [](const FrameOptions& o) { return EncodeRemoteReset(o); };
  const Encoder model = [](const FrameOptions& o) { return EncodeReadCpuModel(o); };
  // Common start of every 3E request here under the default route: the two prefixes differ only in
  // code, and what follows begins with the length.
  const std::string head = "50 00 00 FF FF 03 00";
  const std::string ahead = "5000 00 FF 03FF 00";
  ExpectRequests({
      {"random read", Opts(k3E, kBin), random_read,
       head + "14 00 10 00 03 04 00 00 02 01 64 00 00 A8 10 00 00 90 C8 00 00 A8", 8},
      {"random read ASCII", Opts(k3E, kAsc), random_read,
       ahead + "0028 0010 0403 0000 02 01 D*000100 M*000016 D*000200", 16},
      {"random write words", Opts(k3E, kBin), random_words,
       head + "16 00 10 00 02 14 00 00 01 01 64 00 00 A8 34 12 C8 00 00 A8 78 56 34 12", 0},
      {"random write words ASCII", Opts(k3E, kAsc), random_words,
       ahead + "002C 0010 1402 0000 01 01 D*000100 1234 D*000200 12345678", 0},
      {"random write bits", Opts(k3E, kBin), random_bits,
       head + "11 00 10 00 02 14 01 00 02 05 00 00 90 01 2F 00 00 9D 00", 0},
      {"random write bits ASCII", Opts(k3E, kAsc), random_bits,
       ahead + "0022 0010 1402 0001 02 M*000005 01 Y*00002F 00", 0},
      {"multi-block read", Opts(k3E, kBin), blocks,
       head + "1A 00 10 00 06 04 00 00 02 01 00 00 00 A8 04 00 00 01 00 B4 02 00 00 00 00 90 "
              "01 00",
       14},
      {"multi-block read ASCII", Opts(k3E, kAsc), blocks,
       ahead + "0034 0010 0406 0000 02 01 D*000000 0004 W*000100 0002 M*000000 0001", 28},
      {"remote RUN", Opts(k3E, kBin), run, head + "0A 00 10 00 01 10 00 00 01 00 00 00", 0},
      {"remote RUN forced, clear all", Opts(k3E, kBin), forced_run,
       head + "0A 00 10 00 01 10 00 00 03 00 02 00", 0},
      {"remote RUN ASCII", Opts(k3E, kAsc), run, ahead + "0014 0010 1001 0000 0001 00 00", 0},
      {"remote STOP", Opts(k3E, kBin), stop, head + "08 00 10 00 02 10 00 00 01 00", 0},
      {"remote PAUSE forced", Opts(k3E, kBin), pause, head + "08 00 10 00 03 10 00 00 03 00", 0},
      {"remote RESET", Opts(k3E, kBin), reset, head + "08 00 10 00 06 10 00 00 01 00", 0},
      {"remote RESET ASCII", Opts(k3E, kAsc), reset, ahead + "0010 0010 1006 0000 0001", 0},
      {"CPU model", Opts(k3E, kBin), model, head + "06 00 10 00 01 01 00 00", 18},
      {"CPU model ASCII", Opts(k3E, kAsc), model, ahead + "000C 0010 0101 0000", 20},
      {"CPU model 4E", Opts(k4E, kBin), model,
       "54 00 34 12 00 00 00 FF FF 03 00 06 00 10 00 01 01 00 00", 18},
  });
}

TEST(McRequest, The1ECommandsInBothCodes) {
  const std::vector<WordValue> wv = {{At("D", 100), 0x1234}};
  const std::vector<BitValue> bv = {{At("M", 5), true}, {At("Y", 0x2F), false}};
  const Encoder random_words = [&](const FrameOptions& o) {
    return EncodeRandomWriteWords(o, wv, {});
  };
  const Encoder random_bits = [&](const FrameOptions& o) { return EncodeRandomWriteBits(o, bv); };
  const Encoder run = [](const FrameOptions& o) { return EncodeRemoteRun(o); };
  const Encoder stop = [](const FrameOptions& o) { return EncodeRemoteStop(o); };
  const Encoder model = [](const FrameOptions& o) { return EncodeReadCpuModel(o); };
  FrameOptions bin = Opts(k1E, kBin);
  // A timer other than Opts' own, so the test shows that 1E writes the timer it is given: 0A 00 in
  // binary and 000A in ASCII.
  bin.timer = 0x000A;
  bin.route.network = 0x77;  // 1E has no network no.: never written
  // asc copies bin, so both carry this timer and the network number that 1E must leave out.
  FrameOptions asc = bin;
  asc.code = kAsc;
  // 256 words, the 1E maximum, give 512 bytes of expected data.
  ExpectRequests({
      {"read D100 x3", bin, ReadWords("D", 100, 3), "01 FF 0A 00 64 00 00 00 20 44 03 00", 6},
      {"read D100 x3 ASCII", asc, ReadWords("D", 100, 3), "01 FF 000A 4420 00000064 03 00", 12},
      {"read X1F x3 bits", bin, ReadBits("X", 0x1F, 3), "00 FF 0A 00 1F 00 00 00 20 58 03 00", 2},
      {"read X1F x3 bits ASCII", asc, ReadBits("X", 0x1F, 3), "00 FF 000A 5820 0000001F 03 00", 4},
      {"read D0 x256 words", bin, ReadWords("D", 0, 256), "01 FF 0A 00 00 00 00 00 20 44 00 00",
       512},
      {"write D100", bin, WriteWords("D", 100, {0x1234, 0xFFFF}),
       "03 FF 0A 00 64 00 00 00 20 44 02 00 34 12 FF FF", 0},
      {"write D100 ASCII", asc, WriteWords("D", 100, {0x1234, 0xFFFF}),
       "03 FF 000A 4420 00000064 02 00 1234 FFFF", 0},
      {"write M20 bits", bin, WriteBits("M", 20, {true, false, true}),
       "02 FF 0A 00 14 00 00 00 20 4D 03 00 10 10", 0},
      {"write M20 bits ASCII", asc, WriteBits("M", 20, {true, false, true}),
       "02 FF 000A 4D20 00000014 03 00 1010", 0},
      {"random write words", bin, random_words, "05 FF 0A 00 01 00 64 00 00 00 20 44 34 12", 0},
      {"random write words ASCII", asc, random_words, "05 FF 000A 01 00 4420 00000064 1234", 0},
      {"random write bits", bin, random_bits,
       "04 FF 0A 00 02 00 05 00 00 00 20 4D 01 2F 00 00 00 20 59 00", 0},
      {"random write bits ASCII", asc, random_bits,
       "04 FF 000A 02 00 4D20 00000005 01 5920 0000002F 00", 0},
      {"remote RUN", bin, run, "13 FF 0A 00", 0},
      {"remote STOP ASCII", asc, stop, "14 FF 000A", 0},
      {"CPU model", bin, model, "15 FF 0A 00", 2},
      {"CPU model ASCII", asc, model, "15 FF 000A", 4},
  });
}

// The one 1E header writer, for the control (binary) and the client (both
// codes): appended after what the buffer holds, fields in the code's order.
TEST(McRequest, HeaderWriterOf1E) {
  // One header value written in both codes. Binary puts the fields low byte first; ASCII writes
  // each as hex digits, device code before head.
  const e1::Header header{.code = 0x01, .timer = 0x0004, .head = 0x64, .device_code = 0x4420};
  std::vector<uint8_t> binary = {0xEE};
  FieldWriter b(Code::kBinary, binary);
  e1::AppendHeader(b, header);
  EXPECT_EQ(Hex(binary), "EE 01 FF 04 00 64 00 00 00 20 44 00 00");
  std::vector<uint8_t> ascii;
  FieldWriter a(Code::kAscii, ascii);
  e1::AppendHeader(a, header);
  // The ASCII output starts empty, so the whole string is the header; in binary the leading 0xEE
  // is left as it was.
  EXPECT_EQ(std::string(ascii.begin(), ascii.end()), "01FF00044420000000640000");
}

// The two readings of binary bit points side by side: the control takes any
// non-zero half as on, the client refuses a point that is not 0 or 1 and a
// pad that is not 0.
TEST(BitPoints, TheControlReadsLenientlyTheClientStrictly) {
  // points is the number the request asked for; client holds the strict refusal, with nullopt
  // meaning accepted.
  struct Case {
    std::vector<uint8_t> data;
    size_t points;
    std::vector<uint8_t> control;
    std::optional<std::string> client;
  };
  // ReadPointsLeniently ignores the count and returns two points for every byte, pad included: 3
  // points in 10 10 come back as 1, 0, 1, 0. 0x2F turns both points on leniently but is refused
  // strictly. With one point asked, 0x11 has a non-zero pad that only the strict reading refuses.
  const Case cases[] = {
      {{0x10, 0x01}, 4, {1, 0, 0, 1}, std::nullopt},
      {{0x10, 0x10}, 3, {1, 0, 1, 0}, std::nullopt},
      {{0x2F}, 2, {1, 1}, "a bit point in the reply is not 0 or 1"},
      {{0x11}, 1, {1, 1}, "the pad after the last bit point is not 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPointsLeniently(c.data), c.control) << Hex(c.data);
    EXPECT_EQ(StrictPointsFault(c.data, c.points, false), c.client) << Hex(c.data);
  }
}

TEST(McRequest, RefusesWhatTheFrameCannotCarry) {
  const auto o3 = Opts(k3E, kBin);
  const auto a3 = Opts(k3E, kAsc);
  const auto o1 = Opts(k1E, kBin);
  FrameOptions octal = a3;
  octal.xy = XyNumbering::kOctal;
  // Each vector here is one step past a limit, or a shape the frame refuses. Some also feed cases
  // whose refusal comes first from the frame, e.g. r193 for the 1E random read.
  const std::vector<uint16_t> w961(961);
  const std::vector<bool> b7169(7169);
  const std::vector<DeviceRef> r193(193, At("D", 0));
  const std::vector<BitValue> bits193(193, {At("M", 0), true});
  const std::vector<BitValue> on_d = {{At("D", 0), true}};
  const std::vector<WordValue> ts_word = {{At("TS", 0), 1}};
  const std::vector<DwordValue> dword = {{At("D", 0), 1}};
  const std::vector<Block> m_in_words = {{At("M", 0), 1}};
  const std::vector<Block> blocks121(121, {At("D", 0), 1});
  // 960 + 1 words across two blocks, each within limits on its own, so only the word total is
  // over. Offered as bit blocks, the same vector is refused first because D is a word device.
  const std::vector<Block> words961 = {{At("D", 0), 960}, {At("D", 2000), 1}};
  struct Case {
    const char* name;
    std::function<Result<EncodedRequest>()> encode;
    const char* message;  // a part of the refusal
  };
  const Case cases[] = {
      {"961 words", [&] { return EncodeBatchRead(o3, At("D", 0), Unit::kWord, 961); },
       "at most 960 words, not 961"},
      {"7169 bits", [&] { return EncodeBatchRead(o3, At("M", 0), Unit::kBit, 7169); },
       "at most 7168 bit points"},
      {"no points", [&] { return EncodeBatchRead(o3, At("D", 0), Unit::kWord, 0); },
       "at least one"},
      {"write 961 words", [&] { return EncodeBatchWriteWords(o3, At("D", 0), w961); },
       "at most 960 words"},
      {"write 7169 bits", [&] { return EncodeBatchWriteBits(o3, At("M", 0), b7169); },
       "at most 7168"},
      {"193 random reads", [&] { return EncodeRandomRead(o3, r193, {}); }, "at most 192"},
      {"193 random bits", [&] { return EncodeRandomWriteBits(o3, bits193); }, "at most 192"},
      {"257 points in 1E", [&] { return EncodeBatchRead(o1, At("D", 0), Unit::kWord, 257); },
       "a 1E batch read carries at most 256 words"},
      {"1E random read", [&] { return EncodeRandomRead(o1, r193, {}); }, "1E has no random read"},
      {"1E multi-block", [&] { return EncodeMultiBlockRead(o1, blocks121, {}); },
       "1E has no multi-block read"},
      {"1E PAUSE", [&] { return EncodeRemotePause(o1); }, "1E has no remote PAUSE"},
      {"1E RESET", [&] { return EncodeRemoteReset(o1); }, "1E has no remote RESET"},
      {"1E forced RUN", [&] { return EncodeRemoteRun(o1, true); }, "1E has no forced"},
      {"1E double words", [&] { return EncodeRandomWriteWords(o1, {}, dword); },
       "1E has no random write of double words"},
      {"1E device SM", [&] { return EncodeBatchRead(o1, At("SM", 0), Unit::kBit, 1); },
       "1E has no device SM"},
      {"D in bits", [&] { return EncodeBatchRead(o3, At("D", 0), Unit::kBit, 1); },
       "D is a word device"},
      {"D in bits, 1E write", [&] { return EncodeBatchWriteBits(o1, At("D", 0), {true}); },
       "D is a word device"},
      {"random bit on D", [&] { return EncodeRandomWriteBits(o3, on_d); }, "D is a word device"},
      {"1E TS in words", [&] { return EncodeBatchRead(o1, At("TS", 0), Unit::kWord, 1); },
       "only in bit units"},
      {"1E random TS word", [&] { return EncodeRandomWriteWords(o1, ts_word, {}); },
       "only in bit units"},
      {"binary head", [&] { return EncodeBatchRead(o3, At("D", 0x1000000), Unit::kWord, 1); },
       "head D16777216 is past the 3E head field (at most D16777215)"},
      {"ASCII decimal head", [&] { return EncodeBatchRead(a3, At("D", 1000000), Unit::kWord, 1); },
       "(at most D999999)"},
      {"ASCII hex head", [&] { return EncodeBatchRead(a3, At("W", 0x1000000), Unit::kWord, 1); },
       "(at most WFFFFFF)"},
      {"ASCII octal head", [&] { return EncodeBatchRead(octal, At("X", 01000000), Unit::kBit, 1); },
       "head X1000000 is past the 3E head field (at most X777777)"},
      {"no device", [&] { return EncodeBatchRead(o3, At("Q", 0), Unit::kWord, 1); }, "no device"},
      {"bit device in a word block", [&] { return EncodeMultiBlockRead(o3, m_in_words, {}); },
       "M is a bit device"},
      {"word device in a bit block", [&] { return EncodeMultiBlockRead(o3, {}, words961); },
       "D is a word device"},
      {"121 blocks", [&] { return EncodeMultiBlockRead(o3, blocks121, {}); }, "at most 120 blocks"},
      {"961 block words", [&] { return EncodeMultiBlockRead(o3, words961, {}); },
       "at most 960 words"},
  };
  // The error must contain the quoted part, which for heads includes the largest value that the
  // field and numbering allow.
  for (const Case& c : cases) {
    const auto r = c.encode();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.name << ": " << r.error();
  }
}

// Each case sits exactly on a limit that the test above refuses one step further: 960 words, 7168
// bits, 192 entries, 120 blocks, 256 1E points, and the largest head each field holds.
TEST(McRequest, AcceptsTheLimitsThemselves) {
  const auto o3 = Opts(k3E, kBin);
  const auto a3 = Opts(k3E, kAsc);
  FrameOptions octal = a3;
  octal.xy = XyNumbering::kOctal;
  const std::vector<DeviceRef> r192(192, At("D", 0));
  const std::vector<BitValue> bits192(192, {At("M", 0), true});
  // 120 blocks of 8 words make 960 words, so the block count and the word total are both at their
  // limits at once.
  const std::vector<Block> blocks120(120, {At("D", 0), 8});
  const std::function<Result<EncodedRequest>()> cases[] = {
      [&] { return EncodeBatchRead(o3, At("D", 0), Unit::kWord, 960); },
      [&] { return EncodeBatchRead(o3, At("M", 0), Unit::kBit, 7168); },
      [&] { return EncodeBatchWriteBits(a3, At("M", 0), std::vector<bool>(7168)); },
      [&] { return EncodeRandomRead(o3, r192, {}); },
      [&] { return EncodeRandomWriteBits(o3, bits192); },
      [&] { return EncodeMultiBlockRead(o3, blocks120, {}); },
      [&] { return EncodeBatchRead(Opts(k1E, kBin), At("X", 0), Unit::kBit, 256); },
      [&] { return EncodeBatchRead(Opts(k1E, kAsc), At("D", 0xFFFFFFFF), Unit::kWord, 1); },
      [&] { return EncodeBatchRead(o3, At("D", 0xFFFFFF), Unit::kWord, 1); },
      [&] { return EncodeBatchRead(a3, At("D", 999999), Unit::kWord, 1); },
      [&] { return EncodeBatchRead(octal, At("Y", 0777777), Unit::kBit, 1); },
  };
  // The cases have no names, so a failure is reported by its index in the list.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto r = cases[i]();
    EXPECT_TRUE(r.ok()) << i << ": " << r.error();
  }
}

// --- Replies ----------------------------------------------------------------

Expectation Expect(const FrameOptions& o, const Encoder& encode) {
  // Used only with requests that encode successfully; the reply tests need the Expectation, not
  // the request bytes.
  return encode(o).value().expect;
}

TEST(McReply, SuccessfulRepliesGiveTheirDataInBothCodes) {
  struct Case {
    const char* name;
    FrameOptions options;
    Encoder encode;
    std::string reply;
    std::vector<uint16_t> words;
  };
  // Lower-case hex in an ASCII reply is read like upper case, both in the header and in the data:
  // abcd gives 0xABCD.
  const Case cases[] = {
      {"3E binary",
       Opts(k3E, kBin),
       ReadWords("D", 100, 3),
       "D0 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 FF FF",
       {1, 2, 0xFFFF}},
      {"3E ASCII",
       Opts(k3E, kAsc),
       ReadWords("D", 100, 3),
       "D000 00 FF 03FF 00 0010 0000 0001 0002 FFFF",
       {1, 2, 0xFFFF}},
      {"3E ASCII, lower-case hex",
       Opts(k3E, kAsc),
       ReadWords("D", 100, 2),
       "d000 00 ff 03ff 00 000C 0000 abcd 0002",
       {0xABCD, 2}},
      {"4E binary",
       Opts(k4E, kBin),
       ReadWords("D", 100, 3),
       "D4 00 34 12 00 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 FF FF",
       {1, 2, 0xFFFF}},
      {"4E ASCII",
       Opts(k4E, kAsc),
       ReadWords("D", 100, 3),
       "D400 1234 0000 00 FF 03FF 00 0010 0000 0001 0002 FFFF",
       {1, 2, 0xFFFF}},
      {"1E binary",
       Opts(k1E, kBin),
       ReadWords("D", 100, 3),
       "81 00 01 00 02 00 FF FF",
       {1, 2, 0xFFFF}},
      {"1E ASCII", Opts(k1E, kAsc), ReadWords("D", 100, 3), "81 00 0001 0002 FFFF", {1, 2, 0xFFFF}},
  };
  // JudgeReply gives a Judgement variant. On a Malformed reply its message is shown; any other
  // outcome, such as an end code, is reported only as "not a success".
  for (const Case& c : cases) {
    const Expectation e = Expect(c.options, c.encode);
    const auto reply = Wire(c.options.code, c.reply);
    const Judgement j = JudgeReply(e, reply);
    const auto* ok = std::get_if<ReplyData>(&j);
    ASSERT_NE(ok, nullptr) << c.name << ": "
                           << (std::holds_alternative<Malformed>(j) ? std::get<Malformed>(j).message
                                                                    : "not a success");
    const auto words = DecodeWords(e, ok->data);
    ASSERT_TRUE(words.ok()) << c.name << ": " << words.error();
    EXPECT_EQ(words.value(), c.words) << c.name;
  }
}

// A remote STOP expects no data, so success is a ReplyData whose data is empty. The 1E reply is
// the same four hex digits in both codes.
TEST(McReply, WritesAndRemoteCommandsSucceedWithNoData) {
  const Encoder stop = [](const FrameOptions& o) { return EncodeRemoteStop(o); };
  const std::pair<FrameOptions, std::string> cases[] = {
      {Opts(k3E, kBin), "D0 00 00 FF FF 03 00 02 00 00 00"},
      {Opts(k3E, kAsc), "D000 00 FF 03FF 00 0004 0000"},
      {Opts(k4E, kBin), "D4 00 34 12 00 00 00 FF FF 03 00 02 00 00 00"},
      {Opts(k1E, kBin), "94 00"},
      {Opts(k1E, kAsc), "94 00"},
  };
  for (const auto& [o, reply] : cases) {
    const Judgement j = JudgeReply(Expect(o, stop), Wire(o.code, reply));
    ASSERT_TRUE(std::holds_alternative<ReplyData>(j)) << reply;
    EXPECT_TRUE(std::get<ReplyData>(j).data.empty()) << reply;
  }
}

TEST(McReply, EndCodesWithTheirInformation) {
  {
    // End code C056 is followed by the answering station's route and the failed command and
    // subcommand. Binary fields are low byte first, so 56 C0 is C056 and 01 04 is 0401.
    const auto e = Expect(Opts(k3E, kBin), ReadWords("D", 100, 3));
    const Judgement j =
        JudgeReply(e, Bytes("D0 00 00 FF FF 03 00 0B 00 56 C0 01 02 E0 03 05 01 04 00 00"));
    const auto* f = std::get_if<EndCodeFailure>(&j);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->end_code, 0xC056);
    ASSERT_TRUE(f->info.has_value());
    EXPECT_EQ(f->info->network, 0x01);
    EXPECT_EQ(f->info->pc, 0x02);
    EXPECT_EQ(f->info->module_io, 0x03E0);
    EXPECT_EQ(f->info->station, 0x05);
    EXPECT_EQ(f->info->command, 0x0401);
    EXPECT_EQ(f->info->subcommand, 0x0000);
    EXPECT_EQ(f->message,
              "end code C056 (the request passes the device's range); network 01, PC 02, module "
              "I/O 03E0, station 05, command 0401, subcommand 0000");
  }
  {
    const auto e = Expect(Opts(k4E, kAsc), ReadWords("D", 100, 3));
    const Judgement j =
        JudgeReply(e, Chars("D400 1234 0000 00 FF 03FF 00 0016 C059 00 FF 03FF 00 0401 0000"));
    const auto* f = std::get_if<EndCodeFailure>(&j);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->end_code, 0xC059);
    ASSERT_TRUE(f->info.has_value());
    EXPECT_EQ(f->info->module_io, 0x03FF);
    EXPECT_EQ(f->info->command, 0x0401);
  }
  // Only end code 5B carries an abnormal code, followed by 00. Other 1E end codes carry nothing,
  // and a 1E failure has no route information.
  const std::tuple<Code, std::string, uint8_t, std::optional<uint8_t>> cases_1e[] = {
      {kBin, "81 58", 0x58, std::nullopt},
      {kBin, "81 5B 10 00", 0x5B, 0x10},
      {kAsc, "81 5B 10 00", 0x5B, 0x10},
      {kAsc, "81 56", 0x56, std::nullopt},
  };
  for (const auto& [code, reply, end, abnormal] : cases_1e) {
    const Judgement j =
        JudgeReply(Expect(Opts(k1E, code), ReadWords("D", 1, 3)), Wire(code, reply));
    const auto* f = std::get_if<EndCodeFailure>(&j);
    ASSERT_NE(f, nullptr) << reply;
    EXPECT_EQ(f->end_code, end) << reply;
    EXPECT_EQ(f->abnormal_code, abnormal) << reply;
    EXPECT_FALSE(f->info.has_value());
  }
}

TEST(McReply, MalformedRepliesAreRefusedWithAReason) {
  const auto b3 = Expect(Opts(k3E, kBin), ReadWords("D", 100, 2));
  const auto a3 = Expect(Opts(k3E, kAsc), ReadWords("D", 100, 2));
  const auto b4 = Expect(Opts(k4E, kBin), ReadWords("D", 100, 2));
  const auto bits = Expect(Opts(k3E, kBin), ReadBits("M", 0, 3));
  const auto abits = Expect(Opts(k3E, kAsc), ReadBits("M", 0, 3));
  const auto b1 = Expect(Opts(k1E, kBin), ReadWords("D", 100, 2));
  const auto a1 = Expect(Opts(k1E, kAsc), ReadWords("D", 100, 2));
  // The CPU model reply is the one case whose data mixes a name field and a hex code, so its
  // refusal can name the model code.
  const auto am =
      Expect(Opts(k3E, kAsc), [](const FrameOptions& o) { return EncodeReadCpuModel(o); });
  struct Case {
    const char* name;
    const Expectation& e;
    std::vector<uint8_t> reply;
    const char* message;
  };
  // The length field counts the bytes after it, end code included. 06 00 covers 2 end code bytes
  // and 4 data bytes, so a length of 07, or an extra trailing byte, is refused even though the
  // data would fit.
  const Case cases[] = {
      {"empty", b3, {}, "shorter than a 3E reply header"},
      {"header only", b3, Bytes("D0 00 00 FF FF 03 00 06 00"), "shorter"},
      {"request subheader", b3, Bytes("50 00 00 FF FF 03 00 06 00 00 00 01 00 02 00"),
       "not a 3E reply"},
      {"4E reply to 3E", b3, Bytes("D4 00 00 FF FF 03 00 06 00 00 00 01 00 02 00"),
       "not a 3E reply"},
      {"length says more", b3, Bytes("D0 00 00 FF FF 03 00 07 00 00 00 01 00 02 00"),
       "length field says 7 bytes follow it, but 6 do"},
      {"a byte too many", b3, Bytes("D0 00 00 FF FF 03 00 06 00 00 00 01 00 02 00 00"),
       "length field says 6"},
      {"data for another request", b3, Bytes("D0 00 00 FF FF 03 00 04 00 00 00 01 00"),
       "carries 2 bytes of data where the request expects 4"},
      {"data for a longer request", b3, Bytes("D0 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 03 00"),
       "carries 6 bytes of data where the request expects 4"},
      {"end code without information", b3, Bytes("D0 00 00 FF FF 03 00 02 00 59 C0"),
       "error information"},
      {"end code with too much information", b3,
       Bytes("D0 00 00 FF FF 03 00 0C 00 59 C0 00 FF FF 03 00 01 04 00 00 00"),
       "error information"},
      {"4E zero bytes", b4, Bytes("D4 00 34 12 01 00 00 FF FF 03 00 06 00 00 00 01 00 02 00"),
       "not a 4E reply"},
      {"bit point 2", bits, Bytes("D0 00 00 FF FF 03 00 04 00 00 00 12 00"), "not 0 or 1"},
      {"ASCII bit point 2", abits, Chars("D000 00 FF 03FF 00 0007 0000 102"), "not 0 or 1"},
      {"ASCII data not hex", a3, Chars("D000 00 FF 03FF 00 000C 0000 0001 00G2"),
       "data is not ASCII hex"},
      {"ASCII length not hex", a3, Chars("D000 00 FF 03FF 00 00X0 0000 0001 0002"),
       "header is not ASCII hex"},
      {"ASCII model code not hex", am, Chars("D000 00 FF 03FF 00 0018 0000 ABCDEFGHIJKLMNOP 12Z4"),
       "model code"},
      {"1E short", b1, Bytes("81"), "shorter than a 1E reply code"},
      {"1E reply to another command", b1, Bytes("80 00 01 00 02 00"), "the reply code is 80"},
      {"1E data for another request", b1, Bytes("81 00 01 00"), "expects 4"},
      {"1E failure with data", b1, Bytes("81 58 01 00 02 00"), "end code 58 is followed by 4"},
      {"1E 5B without its abnormal code", b1, Bytes("81 5B"), "followed by 0 bytes, not 2"},
      {"1E 5B abnormal code not followed by 00", b1, Bytes("81 5B 10 01"), "followed by 01"},
      {"1E ASCII reply code", a1, Chars("82 00 0001 0002"), "the reply code is 82, not 81"},
      {"1E ASCII end code not hex", a1, Chars("81 0G 0001 0002"), "end code is not ASCII hex"},
  };
  // Each reply must be judged Malformed, not returned as data or as an end code, with the listed
  // text in its message.
  for (const Case& c : cases) {
    const Judgement j = JudgeReply(c.e, c.reply);
    const auto* m = std::get_if<Malformed>(&j);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_NE(m->message.find(c.message), std::string::npos) << c.name << ": " << m->message;
  }
}

TEST(McReply, FourESerialNumbersMatchRepliesToRequests) {
  const auto reply_bin = Bytes("D4 00 35 12 00 00 00 FF FF 03 00 02 00 00 00");
  const auto reply_asc = Chars("D400 1235 0000 00 FF 03FF 00 0004 0000");
  // The serial is read whatever the code: the bytes 35 12 in binary and the characters 1235 in
  // ASCII both give 0x1235.
  EXPECT_EQ(PeekSerial(reply_bin), 0x1235);
  EXPECT_EQ(PeekSerial(reply_asc), 0x1235);
  // Too short to hold the serial, a 3E subheader, or non-hex serial characters: in each case there
  // is no serial.
  EXPECT_EQ(PeekSerial(Bytes("D4 00 35")), std::nullopt);
  EXPECT_EQ(PeekSerial(Bytes("D0 00 35 12")), std::nullopt);
  EXPECT_EQ(PeekSerial(Chars("D400 12G5")), std::nullopt);

  const Encoder stop = [](const FrameOptions& o) { return EncodeRemoteStop(o); };
  for (const auto& [code, reply] : {std::pair{kBin, reply_bin}, std::pair{kAsc, reply_asc}}) {
    // A well-formed reply with another request's serial is judged NotOurs, carrying that serial,
    // rather than Malformed. The same bytes are accepted as data once the Expectation's serial
    // matches.
    const Judgement stranger = JudgeReply(Expect(Opts(k4E, code, 0x1234), stop), reply);
    ASSERT_TRUE(std::holds_alternative<NotOurs>(stranger));
    EXPECT_EQ(std::get<NotOurs>(stranger).serial, 0x1235);
    EXPECT_TRUE(std::holds_alternative<ReplyData>(
        JudgeReply(Expect(Opts(k4E, code, 0x1235), stop), reply)));
  }

  // Two requests in flight, answered in the other order and in one read:
  // either Expectation frames each reply, its serial picks the judge.
  const auto first = Expect(Opts(k4E, kBin, 1), ReadWords("D", 0, 1));
  const auto second = Expect(Opts(k4E, kBin, 2), ReadWords("D", 0, 3));
  // Serial 2's 3-word reply comes first, then serial 1's 1-word reply, in one buffer.
  const auto stream = Bytes(
      "D4 00 02 00 00 00 00 FF FF 03 00 08 00 00 00 0A 00 0B 00 0C 00"
      "D4 00 01 00 00 00 00 FF FF 03 00 04 00 00 00 2A 00");
  std::span<const uint8_t> rest(stream);
  std::vector<uint16_t> seen;
  while (!rest.empty()) {
    // Framing uses only the header and length field, so the first request's Expectation also
    // frames the second request's longer reply. Only judging and decoding need the matching
    // Expectation.
    const Framing f = FrameReply(first, rest);
    ASSERT_TRUE(std::holds_alternative<Complete>(f));
    const auto reply = rest.first(std::get<Complete>(f).size);
    const auto& e = PeekSerial(reply) == 1 ? first : second;
    const Judgement j = JudgeReply(e, reply);
    ASSERT_TRUE(std::holds_alternative<ReplyData>(j));
    for (uint16_t w : DecodeWords(e, std::get<ReplyData>(j).data).value()) seen.push_back(w);
    // Moves past exactly the framed reply, so the next loop starts at the following reply's first
    // byte.
    rest = rest.subspan(reply.size());
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{0x0A, 0x0B, 0x0C, 0x2A}));
}

TEST(McReply, FramesRepliesArrivingOneByteAtATime) {
  struct Case {
    const char* name;
    Expectation e;
    std::vector<uint8_t> reply;
  };
  const auto read3 = ReadWords("D", 0, 3);
  const Case cases[] = {
      {"3E binary", Expect(Opts(k3E, kBin), read3),
       Bytes("D0 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 03 00")},
      {"3E ASCII failure", Expect(Opts(k3E, kAsc), read3),
       Chars("D000 00 FF 03FF 00 0016 C059 00 FF 03FF 00 0401 0000")},
      {"4E binary", Expect(Opts(k4E, kBin), read3),
       Bytes("D4 00 34 12 00 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 03 00")},
      {"4E ASCII", Expect(Opts(k4E, kAsc), read3),
       Chars("D400 1234 0000 00 FF 03FF 00 0010 0000 0001 0002 0003")},
      {"1E binary", Expect(Opts(k1E, kBin), read3), Bytes("81 00 01 00 02 00 03 00")},
      {"1E ASCII", Expect(Opts(k1E, kAsc), read3), Chars("81 00 0001 0002 0003")},
      {"1E failure", Expect(Opts(k1E, kBin), read3), Bytes("81 58")},
      {"1E 5B", Expect(Opts(k1E, kBin), read3), Bytes("81 5B 10 00")},
      {"1E ASCII 5B", Expect(Opts(k1E, kAsc), read3), Chars("81 5B 10 00")},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> received;
    for (size_t k = 0; k < c.reply.size(); ++k) {
      // Each prefix shorter than the reply must ask for more, never complete early or refuse.
      const Framing f = FrameReply(c.e, received);
      const auto* more = std::get_if<NeedMore>(&f);
      ASSERT_NE(more, nullptr) << c.name << " after " << k;
      // Never asks for more than the reply has left: a reader that waits
      // for that many bytes must not wait past the reply.
      EXPECT_GE(more->at_least, 1u) << c.name;
      EXPECT_LE(more->at_least, c.reply.size() - k) << c.name << " after " << k;
      received.push_back(c.reply[k]);
    }
    // With all bytes present the reply completes at its own length, and a second copy appended
    // behind it must not extend the frame.
    Framing f = FrameReply(c.e, received);
    ASSERT_TRUE(std::holds_alternative<Complete>(f)) << c.name;
    EXPECT_EQ(std::get<Complete>(f).size, c.reply.size()) << c.name;
    // The next reply behind it does not change where this one ends.
    received.insert(received.end(), c.reply.begin(), c.reply.end());
    f = FrameReply(c.e, received);
    ASSERT_TRUE(std::holds_alternative<Complete>(f)) << c.name;
    EXPECT_EQ(std::get<Complete>(f).size, c.reply.size()) << c.name;
  }
}

TEST(McReply, FramingGivesUpOnBytesThatCannotBeginAReply) {
  const auto read3 = ReadWords("D", 0, 3);
  // A length of 01 cannot hold the 2-byte end code. 03 0E is 0x0E03, one byte more than the
  // longest reply any request can ask for (0x0E02, below).
  const std::tuple<const char*, Expectation, std::vector<uint8_t>> cases[] = {
      {"first byte", Expect(Opts(k3E, kBin), read3), Bytes("D1")},
      {"second byte", Expect(Opts(k3E, kBin), read3), Bytes("D0 01")},
      {"4E zero bytes", Expect(Opts(k4E, kBin), read3), Bytes("D4 00 34 12 00 01")},
      {"ASCII first field", Expect(Opts(k3E, kAsc), read3), Chars("D1")},
      {"1E reply code", Expect(Opts(k1E, kBin), read3), Bytes("80")},
      {"length below the end code", Expect(Opts(k3E, kBin), read3),
       Bytes("D0 00 00 FF FF 03 00 01 00")},
      {"length past any reply", Expect(Opts(k3E, kBin), read3),
       Bytes("D0 00 00 FF FF 03 00 03 0E")},
      {"ASCII length not hex", Expect(Opts(k3E, kAsc), read3), Chars("D000 00 FF 03FF 00 00G0")},
  };
  for (const auto& [name, e, bytes] : cases)
    EXPECT_TRUE(std::holds_alternative<Malformed>(FrameReply(e, bytes))) << name;
  // The longest reply any request asks for still frames: 7,168 bit points.
  const auto longest = Expect(Opts(k3E, kBin), ReadBits("M", 0, 7168));
  // 0x0E02 = 3586 bytes: the 2-byte end code plus 3584 bytes for 7168 points packed two per byte.
  // The framer asks for all of them instead of refusing.
  const Framing f = FrameReply(longest, Bytes("D0 00 00 FF FF 03 00 02 0E"));
  ASSERT_TRUE(std::holds_alternative<NeedMore>(f));
  EXPECT_EQ(std::get<NeedMore>(f).at_least, 0x0E02u);
}

TEST(McReply, DamagedRepliesNeverReadPastTheirBytes) {
  // Valid replies of every frame and code, cut and with bytes changed: the
  // framer never claims more than it was given, the judge never hands out
  // data outside the reply, and data it accepts always decodes.
  struct Case {
    Expectation e;
    std::vector<uint8_t> reply;
  };
  const auto read3 = ReadWords("D", 0, 3);
  const auto bits3 = ReadBits("M", 0, 3);
  const Case cases[] = {
      {Expect(Opts(k3E, kBin), read3), Bytes("D0 00 00 FF FF 03 00 08 00 00 00 01 00 02 00 03 00")},
      {Expect(Opts(k3E, kAsc), bits3), Chars("D000 00 FF 03FF 00 0007 0000 101")},
      {Expect(Opts(k4E, kAsc), read3),
       Chars("D400 1234 0000 00 FF 03FF 00 0016 C059 00 FF 03FF 00 0401 0000")},
      {Expect(Opts(k4E, kBin), bits3), Bytes("D4 00 34 12 00 00 00 FF FF 03 00 04 00 00 00 10 10")},
      {Expect(Opts(k1E, kBin), bits3), Bytes("80 00 10 10")},
      {Expect(Opts(k1E, kAsc), read3), Chars("81 00 0001 0002 0003")},
      {Expect(Opts(k1E, kAsc), read3), Chars("81 5B 10 00")},
  };
  // A fixed seed, so every run applies the same damage and a failure repeats.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245 + 12345, state >> 16; };
  for (const Case& c : cases) {
    for (int round = 0; round < 500; ++round) {
      std::vector<uint8_t> bytes = c.reply;
      // Cuts the reply anywhere from empty to one byte longer, the new byte being 0, so both
      // truncation and a trailing extra byte occur.
      bytes.resize(next() % (bytes.size() + 2));
      // Then overwrites up to two bytes with a pick of 00, FF, '0', '1', 'F', 'G' or a random
      // byte. 'G' is just past the hex digits, and '1'/'0' are the only valid ASCII bit points.
      for (uint32_t k = next() % 3; k > 0 && !bytes.empty(); --k) {
        const uint8_t pick[] = {0x00, 0xFF, '0', '1', 'F', 'G', static_cast<uint8_t>(next())};
        bytes[next() % bytes.size()] = pick[next() % std::size(pick)];
      }
      const Framing f = FrameReply(c.e, bytes);
      if (const auto* done = std::get_if<Complete>(&f)) {
        ASSERT_LE(done->size, bytes.size());
      }
      if (const auto* more = std::get_if<NeedMore>(&f)) {
        ASSERT_GE(more->at_least, 1u);
      }
      const Judgement j = JudgeReply(c.e, bytes);
      if (const auto* ok = std::get_if<ReplyData>(&j)) {
        // Accepted data must be a view into this reply buffer, starting and ending within it.
        ASSERT_GE(ok->data.data(), bytes.data());
        ASSERT_LE(ok->data.data() + ok->data.size(), bytes.data() + bytes.size());
        // Data the judge accepts must decode with the decoder its reply shape selects.
        const bool decodes = c.e.shape == ReplyShape::kWords ? DecodeWords(c.e, ok->data).ok()
                                                             : DecodeBits(c.e, ok->data).ok();
        EXPECT_TRUE(decodes);
      }
    }
  }
}

// --- Data -------------------------------------------------------------------

TEST(McData, BitsRandomValuesAndCpuModel) {
  struct BitCase {
    FrameOptions o;
    std::string data;
  };
  const BitCase bit_cases[] = {
      {Opts(k3E, kBin), "10 10"},  // first point in the high nibble, odd count padded
      {Opts(k3E, kAsc), "101"},
      {Opts(k1E, kBin), "10 10"},
      {Opts(k1E, kAsc), "1010"},  // 1E pads its characters as its bytes
  };
  for (const BitCase& c : bit_cases) {
    const auto e = Expect(c.o, ReadBits("M", 0, 3));
    const auto bits = DecodeBits(e, Wire(c.o.code, c.data));
    ASSERT_TRUE(bits.ok()) << c.data << ": " << bits.error();
    EXPECT_EQ(bits.value(), (std::vector<bool>{true, false, true})) << c.data;
  }

  // Two words and one double word, decoded from fields low byte first in binary and as 4 or 8 hex
  // digits in ASCII.
  const std::vector<DeviceRef> words = {At("D", 0), At("D", 5)};
  const std::vector<DeviceRef> dwords = {At("D", 10)};
  const Encoder random = [&](const FrameOptions& o) { return EncodeRandomRead(o, words, dwords); };
  for (const auto& [code, data] : {std::pair{kBin, std::string("01 00 FF FF 78 56 34 12")},
                                   std::pair{kAsc, std::string("0001 FFFF 12345678")}}) {
    const auto values = DecodeRandomRead(Expect(Opts(k3E, code), random), Wire(code, data));
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(values.value().words, (std::vector<uint16_t>{1, 0xFFFF}));
    EXPECT_EQ(values.value().dwords, (std::vector<uint32_t>{0x12345678}));
  }

  // Two long timers, 4 words each: the value, the status word (bit 0 the
  // coil, bit 1 the contact), a reserved word. The values and reserved words
  // carry the other bits, so that a decoder reading the wrong word fails.
  const Encoder timers = [](const FrameOptions& o) {
    return EncodeLongTimerRead(o, At("LTN", 0), 2);
  };
  for (const auto& [code, data] :
       {std::pair{kBin, std::string("03 00 03 00 02 00 FF FF  FF FF FF FF 01 00 FF FF")},
        std::pair{kAsc, std::string("0003 0003 0002 FFFF  FFFF FFFF 0001 FFFF")}}) {
    const auto e = Expect(Iqr(k3E, code), timers);
    // The status is the third word of each timer's four. The others carry bits 0 and 1 (0003,
    // FFFF), so decoding the wrong word sets both. 0002 gives contact on and coil off for the
    // first timer; 0001 gives the reverse for the second.
    const auto contacts = DecodeTimerStatus(e, Wire(code, data), 1);
    const auto coils = DecodeTimerStatus(e, Wire(code, data), 0);
    ASSERT_TRUE(contacts.ok() && coils.ok()) << data;
    EXPECT_EQ(contacts.value(), (std::vector<bool>{true, false})) << data;
    EXPECT_EQ(coils.value(), (std::vector<bool>{false, true})) << data;
  }

  const Encoder model = [](const FrameOptions& o) { return EncodeReadCpuModel(o); };
  // The name field is 16 characters, padded here with spaces that DecodeCpuModel removes. The code
  // follows as 2 bytes, low first, or as 4 hex characters.
  std::vector<uint8_t> name = Chars("RAVODUR-SIM");
  name.resize(16, ' ');
  std::vector<uint8_t> bin = name, asc = name;
  bin.insert(bin.end(), {0x34, 0x12});
  asc.insert(asc.end(), {'1', '2', '3', '4'});
  for (const auto& [code, data] : {std::pair{kBin, bin}, std::pair{kAsc, asc}}) {
    const auto m = DecodeCpuModel(Expect(Opts(k3E, code), model), data);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().name, "RAVODUR-SIM");
    EXPECT_EQ(m.value().code, 0x1234);
  }
  // 1E's model reply carries only a code: the characters 0098 give 0x98 and an empty name.
  const auto m1 = DecodeCpuModel(Expect(Opts(k1E, kAsc), model), Chars("0098"));
  ASSERT_TRUE(m1.ok()) << m1.error();
  EXPECT_EQ(m1.value().name, "");
  EXPECT_EQ(m1.value().code, 0x98);
}

TEST(McData, DecodersRefuseDataTheRequestDidNotAskFor) {
  // Data of one word is refused for a 2-word request. The bit decoder refuses the data of a word
  // request. Non-hex characters are named in the error.
  const auto e = Expect(Opts(k3E, kBin), ReadWords("D", 0, 2));
  EXPECT_FALSE(DecodeWords(e, Bytes("01 00")).ok());
  EXPECT_FALSE(DecodeBits(e, Bytes("01 00 02 00")).ok());
  const auto a = Expect(Opts(k3E, kAsc), ReadWords("D", 0, 1));
  const auto bad = DecodeWords(a, Chars("12 G4"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("not ASCII hex"), std::string::npos) << bad.error();
}

// Three points of M0: an odd count, so the frames that pad bit data to whole
// bytes carry a fourth point that must be the documented off point.
TEST(McReply, ThePadAfterAnOddCountOfBitsMustBeOff) {
  struct Case {
    FrameOptions o;
    std::string reply;
    const char* refusal;  // nullptr: accepted as 1, 0, 1
  };
  // 1E pads in both codes and 3E/4E pad only in binary. A non-zero pad is refused with this
  // message; an unpadded ASCII fourth point is refused for length.
  const char* const pad = "the pad after the last bit point is not 0";
  const char* const longer = "where the request expects 3";
  const Case cases[] = {
      {Opts(k1E, kAsc), "80 00 1010", nullptr},
      {Opts(k1E, kAsc), "80 00 101p", pad},
      {Opts(k1E, kAsc), "80 00 1011", pad},
      {Opts(k1E, kAsc), "80 00 1012", pad},
      {Opts(k1E, kBin), "80 00 10 10", nullptr},
      {Opts(k1E, kBin), "80 00 10 11", pad},
      {Opts(k1E, kBin), "80 00 10 1F", pad},
      {Opts(k3E, kBin), "D0 00 00 FF FF 03 00 04 00 00 00 10 10", nullptr},
      {Opts(k3E, kBin), "D0 00 00 FF FF 03 00 04 00 00 00 10 11", pad},
      {Opts(k4E, kBin), "D4 00 34 12 00 00 00 FF FF 03 00 04 00 00 00 10 10", nullptr},
      {Opts(k4E, kBin), "D4 00 34 12 00 00 00 FF FF 03 00 04 00 00 00 10 18", pad},
      // 3E and 4E ASCII do not pad: a fourth character is one too many.
      {Opts(k3E, kAsc), "D000 00 FF 03FF 00 0007 0000 101", nullptr},
      {Opts(k3E, kAsc), "D000 00 FF 03FF 00 0008 0000 1010", longer},
      {Opts(k4E, kAsc), "D400 1234 0000 00 FF 03FF 00 0007 0000 101", nullptr},
      {Opts(k4E, kAsc), "D400 1234 0000 00 FF 03FF 00 0008 0000 1010", longer},
  };
  // Accepted cases must also decode to 1, 0, 1; refused ones must be Malformed with the listed
  // text.
  for (const Case& c : cases) {
    const Expectation e = Expect(c.o, ReadBits("M", 0, 3));
    const std::vector<uint8_t> reply = Wire(c.o.code, c.reply);
    const Judgement j = JudgeReply(e, reply);
    if (c.refusal == nullptr) {
      const auto* ok = std::get_if<ReplyData>(&j);
      ASSERT_NE(ok, nullptr) << c.reply;
      const auto bits = DecodeBits(e, ok->data);
      ASSERT_TRUE(bits.ok()) << c.reply << ": " << bits.error();
      EXPECT_EQ(bits.value(), (std::vector<bool>{true, false, true})) << c.reply;
      continue;
    }
    const auto* bad = std::get_if<Malformed>(&j);
    ASSERT_NE(bad, nullptr) << c.reply;
    EXPECT_NE(bad->message.find(c.refusal), std::string::npos) << c.reply << ": " << bad->message;
  }
}

// Meanings are looked up per frame: 3E and 4E share two-byte codes, while 1E has its own one-byte
// table.
TEST(EndCodes, MeaningsOfBothFrames) {
  const std::tuple<FrameType, uint16_t, const char*> cases[] = {
      {k3E, 0xC050, "cannot be converted to binary"},
      {k3E, 0xC051, "number of points"},
      {k3E, 0xC054, "number of points"},
      {k3E, 0xC056, "device's range"},
      {k3E, 0xC058, "request data length does not match"},
      {k3E, 0xC059, "not supported"},
      {k3E, 0xC05B, "cannot be accessed"},
      {k3E, 0xC05C, "multiple of 16"},
      {k3E, 0xC061, "number of points"},
      {k4E, 0x4031, "CPU detected"},
      {k3E, 0xC0FF, "Ethernet module"},
      {k1E, 0x50, "command (subheader) is not supported"},
      {k1E, 0x56, "does not exist"},
      {k1E, 0x5B, "abnormal code"},
      {k1E, 0xC0, "does not know"},
  };
  for (const auto& [frame, code, text] : cases) {
    EXPECT_NE(EndCodeMeaning(frame, code).find(text), std::string_view::npos) << std::hex << code;
  }
  // The abnormal code of a 1E 5B reply has its own table.
  EXPECT_NE(AbnormalCodeMeaning(0x10).find("PC no."), std::string_view::npos);
  // DescribeEndCode joins both codes and the abnormal code's meaning into one message; with no
  // route information, nothing else follows.
  EXPECT_EQ(
      DescribeEndCode(k1E, 0x5B, std::nullopt, 0x10),
      "end code 5B, abnormal code 10 (the PC no. is neither FF nor a station on the network)");
}

}  // namespace
}  // namespace ravodur::frame
