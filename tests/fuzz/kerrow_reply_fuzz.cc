// Reply judging of one command family of the control (chosen when the
// target is built), through an endpoint that answers every request with the
// fuzz input. A command succeeds exactly when the reply carries the family's
// answering code and end code 00; a success fills the buffers from the reply
// alone, and a failure or a documented raise leaves them as they were.
//
// Input: the count (int16, little-endian), a padding byte, then the reply.
// The reply is lengthened by 128 copies of its last byte per unit of
// padding, so that short inputs reach the long replies (past 16,384 and
// 32,767 bytes) where 16-bit counts overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/charset.h"
#include "ravodur/error.h"
#include "ravodur/kerrow.h"
#include "tests/fakes.h"
#include "tests/fuzz/fuzz_check.h"
#include "util/hex.h"

namespace {

using namespace ravodur;

enum Family { kWordRead, kWordWrite, kBitRead, kBitWrite, kStringRead, kStringWrite };
constexpr Family kFamily = RAVODUR_FUZZ_FAMILY;
constexpr uint8_t kAnswerCode[] = {0x81, 0x83, 0x80, 0x82, 0x81, 0x83};
// A 1E reply is at most 514 bytes; the control drops datagrams past this.
constexpr size_t kLongestDatagram = 32767;

// The count as the frame carries it: negative is 1, 256 and more are 256.
int Points(int16_t siz) {
  return siz < 0 ? 1 : siz >= 256 || siz == 0 ? 256 : siz;
}

std::string UpperHex(const std::vector<uint8_t>& bytes) {
  return util::HexText(bytes);
}

// The PLC bytes a text read from the PLC stands for.
std::vector<uint8_t> PlcBytes(const std::string& text) {
  std::vector<uint8_t> out;
  for (char32_t c : frame::DecodeUtf8(text)) out.push_back(frame::CharToByte(c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto asked = static_cast<int16_t>(data[0] | data[1] << 8);
  std::vector<uint8_t> reply(data + 3, data + size);
  reply.insert(reply.end(), size_t{data[2]} * 128, reply.empty() ? 0 : reply.back());

  testing::FakeControl fx;
  Kerrow& k = *fx.control;
  k.AcpuWait(1.0);
  k.InitUDP("127.0.0.1", 5000, 0);
  fx.endpoint->on_send = [&](const std::vector<uint8_t>&) {
    fx.pump.After(0.01, [&] { fx.endpoint->Deliver(reply); });
  };
  // Buffers with known cells, to see what a command leaves in them.
  k.ResizeWordData(2);
  k.WriteWord(1, 111);
  k.WriteWord(2, -222);
  k.ResizeBitData(3);
  k.WriteBit(1, 1);
  k.WriteBit(3, 1);

  int16_t siz = asked;
  Variant result = int16_t{0};
  std::string text;
  bool raised = false;
  try {
    switch (kFamily) {
      case kWordRead:
        result = k.ReadWordCmd("D100", siz);
        break;
      case kWordWrite:
        result = k.WriteWordCmd("D100", siz);
        break;
      case kBitRead:
        result = k.ReadBitCmd("M100", siz);
        break;
      case kBitWrite:
        result = k.WriteBitCmd("M100", siz);
        break;
      case kStringRead:
        text = k.ReadString("D100", siz);
        result = static_cast<int16_t>(k.UDPErrn() == 0 ? 1 : 0);
        break;
      case kStringWrite:
        result = k.WriteString("D100", siz, "ABC\xEF\xBD\xB1");
        break;
    }
  } catch (const Error& e) {
    // With a fixed address and AcpuWait, only these may be raised: the
    // string read's size errors, and a bit reply of more points than the
    // 16-bit BitCount holds.
    const bool sent = fx.endpoint->sent.size() == 1;
    const bool documented =
        (kFamily == kStringRead && e.Number() == errc::kInvalidArgument && asked < 0 && sent) ||
        (kFamily == kStringRead && e.Number() == errc::kOverflow && asked == 32767 && !sent) ||
        (kFamily == kBitRead && e.Number() == errc::kOverflow && sent &&
         reply.size() <= kLongestDatagram && reply.size() >= 2 && reply[0] == 0x80 &&
         reply[1] == 0x00 && 2 * (reply.size() - 2) > 32767);
    FUZZ_CHECK(documented, "raised %d for a reply of %zu bytes: %s", e.Number(), reply.size(),
               e.what());
    raised = true;
  }

  FUZZ_CHECK(result == Variant(int16_t{1}) || result == Variant(int16_t{0}), "result of type %d",
             static_cast<int>(result.type()));
  const bool ok = !raised && result == Variant(int16_t{1});
  const auto& sent = fx.endpoint->sent;
  FUZZ_CHECK(sent.size() <= 1, "%zu requests for one command", sent.size());
  if (sent.empty()) {
    // Writes of no points, strings of more bytes than a frame carries.
    FUZZ_CHECK(!ok && (raised || k.UDPErrn() == -1), "nothing was sent, yet ok %d errn %d", ok,
               k.UDPErrn());
  } else if (!raised) {
    const bool good = reply.size() <= kLongestDatagram && reply.size() >= 2 &&
                      reply[0] == kAnswerCode[kFamily] && reply[1] == 0x00;
    FUZZ_CHECK(ok == good, "a reply of %zu bytes %02X %02X judged %s", reply.size(),
               reply.size() > 0 ? reply[0] : 0, reply.size() > 1 ? reply[1] : 0,
               ok ? "a success" : "a failure");
    FUZZ_CHECK(ok == (k.UDPErrn() == 0), "ok %d with errn %d", ok, k.UDPErrn());
    if (reply.size() <= kLongestDatagram) {
      FUZZ_CHECK(k.RxStr() == UpperHex(reply), "RxStr %.40s", k.RxStr().c_str());
    } else {
      FUZZ_CHECK(k.GetDiagnostics().oversized_dropped == 1, "an oversized reply was not dropped");
    }
  }

  // What the request carried.
  if (!sent.empty()) {
    const size_t data_bytes = kFamily == kWordWrite     ? 2 * Points(asked)
                              : kFamily == kBitWrite    ? (Points(asked) + 1) / 2
                              : kFamily == kStringWrite ? 2 * ((asked + 1) / 2)
                                                        : 0;
    FUZZ_CHECK(sent[0].size() == 12 + data_bytes, "a request of %zu bytes for count %d",
               sent[0].size(), asked);
  }

  // What the buffers hold.
  const bool word_buffer_follows = kFamily == kWordRead && ok;
  const bool bit_buffer_follows = kFamily == kBitRead && ok;
  if (word_buffer_follows) {
    const size_t words = (reply.size() - 2) / 2;
    FUZZ_CHECK(k.WordCount() >= 0 && static_cast<size_t>(k.WordCount()) == words,
               "WordCount %d for %zu words", k.WordCount(), words);
    for (size_t i = 1; i <= words; ++i) {
      const auto value = static_cast<int16_t>(reply[2 * i] | reply[2 * i + 1] << 8);
      FUZZ_CHECK(k.ReadWord(static_cast<int16_t>(i)) == value, "word %zu", i);
    }
  } else {
    FUZZ_CHECK(k.WordCount() == 2 && k.ReadWord(1) == 111 && k.ReadWord(2) == -222,
               "the word buffer changed: %d cells", k.WordCount());
  }
  if (bit_buffer_follows) {
    const size_t points = 2 * (reply.size() - 2);
    FUZZ_CHECK(k.BitCount() >= 0 && static_cast<size_t>(k.BitCount()) == points,
               "BitCount %d for %zu points", k.BitCount(), points);
    for (size_t i = 1; i <= points; ++i) {
      const uint8_t byte = reply[2 + (i - 1) / 2];
      const int on = ((i % 2 == 1 ? byte >> 4 : byte & 15) != 0) ? 1 : 0;
      FUZZ_CHECK(k.ReadBit(static_cast<int16_t>(i)) == on, "point %zu", i);
    }
  } else {
    FUZZ_CHECK(k.BitCount() == 3 && k.ReadBit(1) == 1 && k.ReadBit(2) == 0 && k.ReadBit(3) == 1,
               "the bit buffer changed: %d cells", k.BitCount());
  }
  if (kFamily == kStringRead) {
    std::vector<uint8_t> expected;
    for (size_t i = 2; ok && i < reply.size() && expected.size() < static_cast<size_t>(asked);
         ++i) {
      if (reply[i] == 0) break;
      expected.push_back(reply[i]);
    }
    FUZZ_CHECK(PlcBytes(text) == expected, "read '%s' of %zu bytes", text.c_str(), expected.size());
  }
  return 0;
}
