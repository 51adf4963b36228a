// Word, bit and string commands on the fake endpoint: their frames, their
// decoding, their buffers and the writes that are refused.
#include <gtest/gtest.h>

#include <utility>

#include "ravodur/error.h"
#include "tests/fakes.h"

namespace ravodur {
namespace {

using testing::FakeControl;

// The exact text UDPErrm must hold after a write whose count is refused before anything is sent.
const std::string kWriteCountOutOfRange = "書込み点数が範囲外です。";

class CommandsTest : public ::testing::Test {
 protected:
  // The data part of the last request: what follows the 12-byte header.
  std::string SentData() const { return fx.LastSent().size() > 36 ? fx.LastSent().substr(36) : ""; }

  FakeControl fx;
  Kerrow& k = *fx.control;
};

// Cells are numbered from 1 to the count. Index 0, or any index past the count, reads 0 and takes
// no write, as the writes to 0 and 4 show.
TEST_F(CommandsTest, WordBufferHasCellsOneToCount) {
  EXPECT_EQ(k.ReadWord(1), 0);
  k.WriteWord(1, 5);
  EXPECT_EQ(k.ReadWord(1), 0) << "no cells before a resize";
  k.ResizeWordData(3);
  k.WriteWord(3, -1);
  k.WriteWord(4, 9);
  k.WriteWord(0, 9);
  EXPECT_EQ(k.ReadWord(3), -1);
  EXPECT_EQ(k.ReadWord(0), 0);
  EXPECT_EQ(k.ReadWord(4), 0);
  k.ResizeWordData(3);
  EXPECT_EQ(k.ReadWord(3), 0) << "a resize discards the old values";
}

// A negative size still becomes the count (-1, then -2) even though error 9 is raised. While the
// count is negative, every read gives 0.
TEST_F(CommandsTest, NegativeResizeRaisesAndKeepsTheCells) {
  k.ResizeWordData(2);
  k.WriteWord(2, 7);
  try {
    k.ResizeWordData(-1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 9);
  }
  EXPECT_EQ(k.WordCount(), -1);
  EXPECT_EQ(k.ReadWord(2), 0) << "no index is accepted while the count is negative";
  k.ResizeBitData(1);
  EXPECT_THROW(k.ResizeBitData(-2), Error);
  EXPECT_EQ(k.BitCount(), -2);
}

// The reply starts with a code and a status byte, and each word follows low byte first: 34 12 is
// 0x1234 and FF FF is -1. RxStr keeps the whole reply as hex without spaces.
TEST_F(CommandsTest, ReadWordCmdDecodesLittleEndianWords) {
  fx.AnswerWith("81 00 34 12 FF FF");
  int16_t siz = 2;
  ASSERT_EQ(k.ReadWordCmd("D100", siz), 1);
  EXPECT_EQ(k.WordCount(), 2);
  EXPECT_EQ(k.ReadWord(1), 0x1234);
  EXPECT_EQ(k.ReadWord(2), -1);
  EXPECT_EQ(k.RxStr(), "81003412FFFF");
}

// Five data bytes hold two whole words. The odd 03 is dropped, and the count follows the reply
// (2), not siz (5).
TEST_F(CommandsTest, ReadWordCmdBufferFollowsTheReply) {
  fx.AnswerWith("81 00 01 00 02 00 03");  // fewer whole words than asked
  int16_t siz = 5;
  ASSERT_EQ(k.ReadWordCmd("D0", siz), 1);
  EXPECT_EQ(k.WordCount(), 2);
  EXPECT_EQ(k.ReadWord(2), 2);
}

// Each failed read returns 0 and keeps the count and values of the previous good read: the first
// has status 56, the second carries 81 where the good bit read carried 80.
TEST_F(CommandsTest, FailedReadLeavesTheBufferAsItWas) {
  fx.AnswerWith("81 00 07 00 08 00");
  ASSERT_EQ(k.ReadWordCmd("D0", 2), 1);
  fx.AnswerWith("81 56");
  EXPECT_EQ(k.ReadWordCmd("D0", 4), 0);
  EXPECT_EQ(k.WordCount(), 2);
  EXPECT_EQ(k.ReadWord(2), 8);

  fx.AnswerWith("80 00 11");
  ASSERT_EQ(k.ReadBitCmd("M0", 2), 1);
  fx.AnswerWith("81 00 11");
  EXPECT_EQ(k.ReadBitCmd("M0", 4), 0);
  EXPECT_EQ(k.BitCount(), 2);
  EXPECT_EQ(k.ReadBit(2), 1);
}

// In the caller's int16_t, counts below 1 become 1 and 1000 becomes 0, and the frame carries the
// normalised value: -3 goes out as 01, and the write then sends one word, 55 00.
TEST_F(CommandsTest, CountsAreNormalisedInTheCallersVariable) {
  fx.AnswerWith("81 00 01 00");
  int16_t siz = -3;
  k.ReadWordCmd("D0", siz);
  EXPECT_EQ(siz, 1);
  EXPECT_EQ(fx.LastSent().substr(30, 2), "01");

  fx.AnswerWith("83 00");
  siz = -3;
  k.ResizeWordData(1);
  k.WriteWord(1, 0x55);
  EXPECT_EQ(k.WriteWordCmd("D0", siz), 1);
  EXPECT_EQ(siz, 1);
  EXPECT_EQ(SentData(), "55 00");

  fx.AnswerWith("80 00 10");
  siz = 1000;
  k.ReadBitCmd("M0", siz);
  EXPECT_EQ(siz, 0);
}

// With two buffer words and siz 3, the data are 01 00, then FE FF (-2, low byte first), then a
// zero word for the third point. A word write must be answered by a reply starting 83.
TEST_F(CommandsTest, WriteWordCmdSendsTheBufferPaddedWithZeros) {
  k.ResizeWordData(2);
  k.WriteWord(1, 1);
  k.WriteWord(2, -2);
  fx.AnswerWith("83 00");
  int16_t siz = 3;
  ASSERT_EQ(k.WriteWordCmd("D0", siz), 1);
  EXPECT_EQ(fx.LastSent(), "03 FF 00 00 00 00 00 00 20 44 03 00 01 00 FE FF 00 00");
  EXPECT_EQ(k.ReadWord(1), 1) << "the buffer is not changed";

  fx.AnswerWith("81 00");
  EXPECT_EQ(k.WriteWordCmd("D0", 1), 0) << "a write is judged against 83";
}

// 1000 points are cut to 256: byte 10 is 00, the data are 512 bytes, and word 256 at offset
// 12+2*255=522 holds 256 as 00 01. 256 bits at two per byte make 128 bytes, even from an empty
// buffer.
TEST_F(CommandsTest, WritesOfTwoHundredFiftySixOrMorePointsCarryTwoHundredFiftySix) {
  k.ResizeWordData(300);
  for (int16_t i = 1; i <= 300; ++i) k.WriteWord(i, i);
  fx.AnswerWith("83 00");
  int16_t siz = 1000;
  ASSERT_EQ(k.WriteWordCmd("D0", siz), 1);
  EXPECT_EQ(siz, 0);
  const auto& frame = fx.endpoint->sent.back();
  ASSERT_EQ(frame.size(), 12u + 512u);
  EXPECT_EQ(frame[10], 0x00);
  EXPECT_EQ(frame[12 + 2 * 255], 0x00) << "word 256";
  EXPECT_EQ(frame[12 + 2 * 255 + 1], 0x01);

  k.ResizeBitData(0);
  fx.AnswerWith("82 00");
  siz = 256;
  ASSERT_EQ(k.WriteBitCmd("M0", siz), 1);
  EXPECT_EQ(fx.endpoint->sent.back().size(), 12u + 128u);
}

// The read fails on a write's reply code but leaves its frame in TxStr. The refused writes after
// it must neither send anything nor replace TxStr. WriteString takes only sizes from 1 to 512.
TEST_F(CommandsTest, WritesWithNothingToCarrySendNothing) {
  fx.AnswerWith("83 00 01 00");
  ASSERT_EQ(k.ReadWordCmd("D0", 1), 0);  // leaves a frame in TxStr
  const std::string tx = k.TxStr();
  const size_t sent = fx.endpoint->sent.size();

  int16_t zero = 0;
  EXPECT_EQ(k.WriteWordCmd("D0", zero), 0);
  EXPECT_EQ(k.UDPErrm(), kWriteCountOutOfRange);
  EXPECT_EQ(k.WriteBitCmd("M0", zero), 0);
  EXPECT_EQ(k.UDPErrn(), -1);
  for (int16_t siz : {0, -1, 513, 32767}) {
    EXPECT_EQ(k.WriteString("D0", siz, "AB"), 0) << siz;
    EXPECT_EQ(k.UDPErrm(), kWriteCountOutOfRange) << siz;
  }
  EXPECT_EQ(fx.endpoint->sent.size(), sent);
  EXPECT_EQ(k.TxStr(), tx);
}

// Each reply byte holds two points, high nibble first. So 10 10 gives 1, 0, 1, 0, and the count is
// 4 though 3 were asked, because the pad nibble stays. The dt array passed in comes back
// unchanged.
TEST_F(CommandsTest, ReadBitCmdGivesOneCellPerPointAndKeepsThePad) {
  const std::vector<Variant> dt = {Variant(int16_t{7}), Variant("x")};
  const Variant array(dt);
  fx.AnswerWith("80 00 10 10");
  int16_t siz = 3;
  ASSERT_EQ(k.ReadBitCmd("X0", siz, array), 1);
  EXPECT_EQ(fx.LastSent(), "00 FF 00 00 00 00 00 00 20 58 03 00");
  EXPECT_EQ(k.BitCount(), 4);
  EXPECT_EQ(k.ReadBit(1), 1);
  EXPECT_EQ(k.ReadBit(2), 0);
  EXPECT_EQ(k.ReadBit(3), 1);
  EXPECT_EQ(k.ReadBit(4), 0);
  EXPECT_EQ(array, Variant(dt));

  fx.AnswerWith("80 00 01 11");
  ASSERT_EQ(k.ReadBitCmd("X0", 4), 1);
  EXPECT_EQ(k.ReadBit(1), 0);
  EXPECT_EQ(k.ReadBit(2), 1);
  EXPECT_EQ(k.ReadBit(3), 1);
  EXPECT_EQ(k.ReadBit(4), 1);
}

// The first read leaves a count of 2 (one point plus its pad). A raise must leave that 2, and the
// 16,383-byte reply must give 32,766 cells.
TEST_F(CommandsTest, ABitReplyPastTheSixteenBitCountRaisesOverflowAndKeepsTheBuffer) {
  fx.AnswerWith("80 00 10");
  ASSERT_EQ(k.ReadBitCmd("X0", 1), 1);
  // 16,384 data bytes are 32,768 points: one more than the count holds.
  // 16,383 bytes (32,766 points) still fit.
  for (const auto& [bytes, raised] : {std::pair{16384, 6}, std::pair{16383, 0}}) {
    std::string reply = "80 00";
    for (int i = 0; i < bytes; ++i) reply += " 11";
    fx.AnswerWith(reply);
    EXPECT_EQ(testing::RaisedNumber([&] { k.ReadBitCmd("X0", 0); }), raised) << bytes;
    EXPECT_EQ(k.BitCount(), raised ? 2 : 2 * bytes) << bytes;
  }
}

// A count variable of another integer type cannot receive the normalised
// count, so such calls do not compile; values of any integer type do.
template <typename Count>
concept ReadsWithCount = requires(Kerrow& k) {
  k.ReadWordCmd("D0", std::declval<Count>());
};
template <typename Count>
concept WritesBitsWithCount = requires(Kerrow& k) {
  k.WriteBitCmd("M0", std::declval<Count>());
};
// An int16_t lvalue binds to the form that writes the count back. Plain values and const int& bind
// as counts that are only read. A non-const lvalue of any other integer type matches neither form.
static_assert(ReadsWithCount<int16_t&>);
static_assert(ReadsWithCount<const int&>);
static_assert(ReadsWithCount<int>);
static_assert(!ReadsWithCount<int&> && !ReadsWithCount<long&> && !ReadsWithCount<uint16_t&>);
static_assert(WritesBitsWithCount<int16_t&> && !WritesBitsWithCount<int&>);

// A cell keeps the byte it is given (7), not just 0 or 1. Past the count it reads 0.
TEST_F(CommandsTest, BitBufferStoresAnyByte) {
  k.ResizeBitData(2);
  k.WriteBit(2, 7);
  EXPECT_EQ(k.ReadBit(2), 7);
  EXPECT_EQ(k.ReadBit(3), 0);
}

// AcpuWait 2.5 shows as 0A 00 in bytes 2-3, and M20 as the address 14 00 00 00 (20, low byte
// first), with count 03. The data 10 10 are point 1 on, point 2 off, point 3 on (200), then a zero
// pad nibble.
TEST_F(CommandsTest, WriteBitCmdSendsOneDigitPerPointInBitUnits) {
  k.AcpuWait(2.5);
  k.ResizeBitData(3);
  k.WriteBit(1, 1);
  k.WriteBit(3, 200);  // any non-zero value is on
  fx.AnswerWith("82 00");
  int16_t siz = 3;
  ASSERT_EQ(k.WriteBitCmd("M20", siz), 1);
  EXPECT_EQ(fx.LastSent(), "02 FF 0A 00 14 00 00 00 20 4D 03 00 10 10");

  siz = 4;  // the fourth point lies past the buffer: off
  k.WriteBit(2, 1);
  ASSERT_EQ(k.WriteBitCmd("M20", siz), 1);
  EXPECT_EQ(SentData(), "11 10");

  fx.AnswerWith("83 00");
  EXPECT_EQ(k.WriteBitCmd("M20", siz), 0) << "a bit write is judged against 82";
}

// siz counts bytes. The text is cut or padded with zeros to siz, then to a whole word, and byte 10
// carries the words: 5 becomes 3 words, 6 bytes. The half-width characters take one byte each, and
// the last character becomes 3F.
TEST_F(CommandsTest, WriteStringPadsToTheSizeAndAWholeWord) {
  struct Case {
    int16_t siz;
    std::string dt, count, data;
  };
  const Case cases[] = {
      {5, "ABC", "03", "41 42 43 00 00 00"}, {2, "ABCD", "01", "41 42"},
      {4, "", "02", "00 00 00 00"},          {1, "Z", "01", "5A 00"},
      {3, "ｱｲ漢", "02", "B1 B2 3F 00"},
  };
  fx.AnswerWith("83 00");
  for (const auto& c : cases) {
    int16_t siz = c.siz;
    ASSERT_EQ(k.WriteString("D200", siz, c.dt), 1) << c.dt;
    EXPECT_EQ(siz, c.siz);
    EXPECT_EQ(fx.LastSent().substr(0, 36), "03 FF 00 00 C8 00 00 00 20 44 " + c.count + " 00 ")
        << c.dt;
    EXPECT_EQ(SentData(), c.data) << c.dt;
  }
  // 512 bytes are 256 words, which go out with count byte 00.
  ASSERT_EQ(k.WriteString("D0", 512, "x"), 1);
  EXPECT_EQ(fx.endpoint->sent.back().size(), 12u + 512u);
  EXPECT_EQ(fx.endpoint->sent.back()[10], 0x00);
}

// The words asked are siz/2 rounded up. The text ends at the first zero byte or after siz bytes:
// with 3, B1 DF 80 FF keeps B1 DF 80, and 80 comes back as U+0080. siz 0 sends count 00 yet
// returns empty text.
TEST_F(CommandsTest, ReadStringStopsAtZeroAndLimitsToTheSize) {
  struct Case {
    int16_t siz;
    std::string reply, count, text;
  };
  const Case cases[] = {
      {5, "81 00 48 49 00 58 59 00", "03", "HI"},
      {2, "81 00 41 42 43 44", "01", "AB"},
      {0, "81 00 41 42", "00", ""},
      {3, "81 00 B1 DF 80 FF", "02", "ｱﾟ\xC2\x80"},
  };
  for (const auto& c : cases) {
    fx.AnswerWith(c.reply);
    EXPECT_EQ(k.ReadString("D0", c.siz), c.text) << c.reply;
    EXPECT_EQ(fx.LastSent().substr(30, 2), c.count) << c.reply;
  }
  fx.AnswerWith("81 5B");
  EXPECT_EQ(k.ReadString("D0", 4), "");
  EXPECT_EQ(k.UDPErrn(), -1);
}

// 32767 raises 6 before any frame leaves. -3 raises 5 only after the exchange.
TEST_F(CommandsTest, ReadStringSizeErrors) {
  try {
    k.ReadString("D0", 32767);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 6);
  }
  EXPECT_TRUE(fx.endpoint->sent.empty());

  fx.AnswerWith("81 00 41 42");
  try {
    k.ReadString("D0", -3);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 5);
  }
  EXPECT_EQ(fx.endpoint->sent.size(), 1u) << "the exchange ran first";
  EXPECT_EQ(k.ReadString("D0", 32766), "AB") << "16383 words travel as 256";
}

// Bytes 01 to FF, closed by 00, read as text and written back must give the same bytes. substr(6)
// drops the "81 00 " of the reply text.
TEST_F(CommandsTest, HighBytesSurviveAReadFollowedByAWrite) {
  std::string all = "81 00";
  for (int b = 1; b <= 0xFF; ++b) all += " " + testing::Hex({static_cast<uint8_t>(b)});
  all += " 00";
  fx.AnswerWith(all);
  const std::string text = k.ReadString("D0", 256);
  fx.AnswerWith("83 00");
  ASSERT_EQ(k.WriteString("D0", 256, text), 1);
  EXPECT_EQ(SentData(), all.substr(6));
}

}  // namespace
}  // namespace ravodur
