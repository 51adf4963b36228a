// Device addresses and the control's request header.
#include <gtest/gtest.h>

#include <cfenv>

#include "frame/address.h"
#include "frame/charset.h"
#include "frame/number.h"
#include "ravodur/error.h"
#include "tests/fakes.h"
#include "util/hex.h"

namespace ravodur::frame {
namespace {

using ravodur::testing::Hex;

// The header as hex text, the form the control shows it in (TxStr).
std::string HeaderText(std::string_view code, std::string_view letter, int16_t head, int16_t& count,
                       double acpu_wait) {
  // The request code arrives as hex text ("01" gives 1), and HexText turns each header byte into
  // two characters, so byte n of the header starts at offset 2n.
  const auto request_code = static_cast<uint8_t>(std::stoi(std::string(code), nullptr, 16));
  return util::HexText(MakeHeader(request_code, letter, head, count, acpu_wait));
}

// Going by these cases, D, M and R read decimal, with fractions rounded half to even and exponents
// ("D12e+1" gives 120), while X, W, B and "d" read hex. Whitespace is skipped anywhere. The number
// stops at the first character its base refuses, so "D12AB" gives 12 and "Xg1" gives 0.
TEST(ParseAddress, SplitsLetterAndHead) {
  struct Case {
    std::string adr, letter;
    int16_t head;
  };
  const Case cases[] = {
      {"D100", "D", 100},      {"X1F", "X", 31},
      {"W8000", "W", -32768},  {"WFFFF", "W", -1},
      {"D", "D", 0},           {"D 12", "D", 12},
      {"D12AB", "D", 12},      {"d100", "d", 256},
      {"M\t1 0\n0", "M", 100}, {"D-3", "D", -3},
      {"D- 3", "D", -3},       {"D1.5", "D", 2},
      {"D2.5", "D", 2},        {"D3.5", "D", 4},
      {"D-2.5", "D", -2},      {"D1E2", "D", 100},
      {"D12E", "D", 12},       {"D12e+1", "D", 120},
      {"R32767", "R", 32767},  {"D-32768", "D", -32768},
      {"Bff", "B", 255},       {"X 1 F", "X", 31},
      {"Xg1", "X", 0},         {"", "", 0},
      {"ＤD1", "Ｄ", 0x0D1},
  };
  for (const auto& c : cases) {
    const Address a = ParseAddress(c.adr);
    EXPECT_EQ(a.letter, c.letter) << c.adr;
    EXPECT_EQ(a.head, c.head) << c.adr;
  }
}

// Error number 6 is the overflow error. Hex heads wrap into int16 up to FFFF, but "X10000" needs
// more than 16 bits and raises.
TEST(ParseAddress, RaisesOverflowOutsideTheSixteenBitRange) {
  for (const char* adr : {"D32768", "D-32769", "D32767.5", "D1E5", "D1E400", "X10000", "W0FFFFF"}) {
    try {
      ParseAddress(adr);
      ADD_FAILURE() << adr << " did not overflow";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), 6) << adr;
    }
  }
  // An exponent below the double range underflows to 0 instead of raising, and leading zeros do
  // not count towards the width.
  EXPECT_EQ(ParseAddress("D1E-400").head, 0);
  EXPECT_EQ(ParseAddress("X0000FFFF").head, -1);
}

// Bytes: code, FF, ticks (LE), head as uint16 zero-extended to four bytes, device code (20 then
// the letter), count (LE). For example, -32768 becomes 00 80 00 00.
TEST(MakeHeader, BuildsTheTwelveByteHeader) {
  int16_t count = 3;
  EXPECT_EQ(Hex(MakeHeader(0x01, "D", 100, count, 1.0)), "01 FF 04 00 64 00 00 00 20 44 03 00");
  count = 1;
  EXPECT_EQ(Hex(MakeHeader(0x00, "W", ParseAddress("W8000").head, count, 0)),
            "00 FF 00 00 00 80 00 00 20 57 01 00");
  EXPECT_EQ(Hex(MakeHeader(0x00, "X", ParseAddress("XFFFF").head, count, 0)),
            "00 FF 00 00 FF FF 00 00 20 58 01 00");
}

// Negative counts become 1, and 256 or more become 0 (0 stays 0). Offset 20 is header byte 10, the
// count's low byte.
TEST(MakeHeader, NormalisesTheCountInPlace) {
  const std::pair<int16_t, int16_t> cases[] = {{-5, 1},  {0, 0},    {1, 1},      {255, 255},
                                               {256, 0}, {1000, 0}, {-32768, 1}, {32767, 0}};
  for (const auto& [in, out] : cases) {
    int16_t count = in;
    const std::string header = HeaderText("01", "D", 0, count, 0);
    EXPECT_EQ(count, out) << in;
    EXPECT_EQ(header.substr(20, 2), util::PaddedHex(static_cast<uint16_t>(out), 2)) << in;
  }
}

// Ticks are the wait times four: 0.125 gives 0.5, which rounds to 0, and 0.375 gives 1.5, which
// rounds to 2. -1 gives -4, written little-endian as FC FF.
TEST(MakeHeader, TicksAreQuarterSecondsRoundedHalfToEven) {
  const std::pair<double, std::string> cases[] = {{0, "0000"},     {2.5, "0A00"}, {0.125, "0000"},
                                                  {0.375, "0200"}, {1, "0400"},   {-1, "FCFF"}};
  for (const auto& [wait, ticks] : cases) {
    int16_t count = 1;
    EXPECT_EQ(HeaderText("01", "D", 0, count, wait).substr(4, 4), ticks) << wait;
  }
}

TEST(Rounding, HalvesGoToEvenWhateverTheCallersRoundingMode) {
  const std::pair<double, int16_t> cases[] = {
      {2.5, 2}, {3.5, 4},   {-2.5, -2}, {0.5, 0},         {1.4, 1},
      {1.6, 2}, {-1.6, -2}, {-0.4, 0},  {32767.4, 32767}, {-32768.5, -32768}};
  // The mode is saved and restored at the end so that later tests run under the caller's rounding.
  const int saved = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    for (const auto& [value, rounded] : cases) {
      EXPECT_EQ(RoundToInteger(value), rounded) << value << " in mode " << mode;
    }
    int16_t count = 1;
    // 0.625 s is 2.5 ticks, which must round to 2 in every mode.
    EXPECT_EQ(HeaderText("01", "D", 0, count, 0.625).substr(4, 4), "0200") << mode;
  }
  std::fesetround(saved);
  // 32767.5 rounds to the even 32768, which is past int16, so it raises.
  EXPECT_THROW(RoundToInteger(32767.5), Error);
}

TEST(MakeHeader, TickOverflowIsRaisedAfterTheCountIsNormalised) {
  int16_t count = -5;
  try {
    // 8192 s is 32768 ticks, one past int16.
    HeaderText("01", "D", 0, count, 8192);
    FAIL() << "no overflow";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 6);
  }
  EXPECT_EQ(count, 1);
}

TEST(MakeHeader, UnsupportedLetterGivesNoHeader) {
  // Lowercase, unknown, empty, two-letter and fullwidth letters all get an empty header.
  for (const char* letter : {"d", "Z", "", "DD", "Ｄ"}) {
    int16_t count = 300;
    EXPECT_EQ(HeaderText("01", letter, 0, count, 0), "") << letter;
    EXPECT_EQ(count, 0) << "the count stays normalised";
  }
}

TEST(Charset, KatakanaAndHighBytesRoundTrip) {
  // Byte 0 is left out, and every other byte maps to exactly one character and back.
  for (int b = 1; b <= 0xFF; ++b) {
    std::string text;
    AppendByteChar(text, static_cast<uint8_t>(b));
    const auto chars = DecodeUtf8(text);
    ASSERT_EQ(chars.size(), 1u) << b;
    EXPECT_EQ(CharToByte(chars[0]), b) << b;
  }
  std::string kana;
  AppendByteChar(kana, 0xB1);
  EXPECT_EQ(kana, "ｱ");
  // Characters with no byte map to '?'.
  EXPECT_EQ(CharToByte(U'漢'), '?');
  EXPECT_EQ(CharToByte(U'£'), '?');
  // The literal is split so that "\xFF" does not swallow the b as a hex digit. The invalid byte
  // 0xFF still decodes to one character.
  EXPECT_EQ(DecodeUtf8("a\xFF"
                       "b")
                .size(),
            3u);
}

}  // namespace
}  // namespace ravodur::frame
