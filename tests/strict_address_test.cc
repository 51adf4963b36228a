// The strict address parser: what it accepts, what it refuses and why, and
// that its canonical text reads back to the same device and head through the
// control's lenient parser.
#include "frame/strict_address.h"

#include <gtest/gtest.h>

#include "frame/address.h"

namespace ravodur::frame {
namespace {

// Passing kControl restricts parsing to the control's devices and their limits, so D stops at
// D32767, W at WFFFF, and devices such as Z or TN are refused by name.
const AddressRules kControl{.only = ControlDevices()};

// The number after the name is read in that device's own base. D, ZR, TN and S are decimal; X, W
// and SB are hexadecimal. Leading zeros are allowed (D0100 is 100) and so are lower-case hex
// digits (X1f is 0x1F). ZR16777215, which is 0xFFFFFF, is the last number accepted with the
// default rules.
TEST(StrictAddress, ReadsTheNameThenDigitsOfTheDevicesBase) {
  struct Case {
    std::string_view text;
    std::string_view device;
    uint32_t number;
  };
  const Case cases[] = {
      {"D100", "D", 100},     {"D0", "D", 0},     {"D0100", "D", 100},
      {"X1F", "X", 0x1F},     {"X1f", "X", 0x1F}, {"W8000", "W", 0x8000},
      {"ZR1234", "ZR", 1234}, {"TN3", "TN", 3},   {"SM0", "SM", 0},
      {"SB1F", "SB", 0x1F},   {"S9", "S", 9},     {"ZR16777215", "ZR", 0xFFFFFF},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseStrictAddress(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error;
    EXPECT_EQ(parsed.value.device->name, c.device) << c.text;
    EXPECT_EQ(parsed.value.number, c.number) << c.text;
  }
}

// Each expected error is matched as a substring of the real one, so the last case checks only its
// tail. Texts that hold a space come back quoted in the message. The twenty-digit D number must be
// reported as past the last address, not read as some smaller value.
TEST(StrictAddress, RefusesWhatTheLenientReadingWouldTakeForAnotherDevice) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"D1F", "D1F is not a D address: D numbers are decimal"},
      {"D10 0", "\"D10 0\" is not a D address: D numbers are decimal"},
      {"M1O", "M1O is not an M address: M numbers are decimal"},
      {"XG", "XG is not an X address: X numbers are hexadecimal"},
      {"Y", "Y is not a Y address: a number must follow the device name (Y0)"},
      {"D-5", "D-5 is not a D address: D numbers are decimal"},
      {"D+5", "D+5 is not a D address: D numbers are decimal"},
      {"D1.5", "D1.5 is not a D address: D numbers are decimal"},
      {"D1e3", "D1e3 is not a D address: D numbers are decimal"},
      {"D0x10", "D0x10 is not a D address: D numbers are decimal"},
      {"D1 ", "\"D1 \" is not a D address: D numbers are decimal"},
      {" D1", "\" D1\" is not an address: it must begin with a device name, like D100"},
      {"d100", "d100 is not an address: device names are upper case (D100)"},
      {"Q0", "Q0 is not an address: there is no device Q"},
      {"100", "100 is not an address: it must begin with a device name, like D100"},
      {"", "the address is empty: give a device and a number, like D100"},
      {"ZR16777216", "ZR16777216 is past the last ZR address accepted here, ZR16777215"},
      {"D99999999999999999999", "is past the last D address accepted here, D16777215"},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseStrictAddress(c.text);
    EXPECT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.text << ": " << parsed.error;
  }
}

// Under kControl each allowed device has its own last address: 32767 for the decimal D, M and R,
// and FFFF for the hexadecimal W and X. The loop below checks that those last addresses themselves
// still pass.
TEST(StrictAddress, KeepsToTheCallersDevicesAndLimits) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Z100", "Z100 is not an address here: Z is not one of B, D, M, R, W, X, Y"},
      {"TN3", "TN is not one of"},
      {"D32768", "D32768 is past the last D address accepted here, D32767"},
      {"M32768", "past the last M address accepted here, M32767"},
      {"W10000", "W10000 is past the last W address accepted here, WFFFF"},
  };
  for (const auto& [text, error] : refused) {
    const auto parsed = ParseStrictAddress(text, kControl);
    EXPECT_NE(parsed.error.find(error), std::string::npos) << text << ": " << parsed.error;
  }
  for (std::string_view text : {"D32767", "R32767", "WFFFF", "XFFFF", "B0"})
    EXPECT_TRUE(ParseStrictAddress(text, kControl).ok()) << text;

  // Setting max_number alone, with no device list, lowers the limit, so D1023 passes and D1024
  // fails with the exact message.
  const AddressRules small{.max_number = 1023};
  EXPECT_TRUE(ParseStrictAddress("D1023", small).ok());
  EXPECT_EQ(ParseStrictAddress("D1024", small).error,
            "D1024 is past the last D address accepted here, D1023");
}

// With octal numbering X17 reads as 1*8+7 = 15, and the digit 8 is refused for Y. B keeps its
// hexadecimal base under the same rules. FormatAddress writes the number in the numbering it is
// given, so address 15 of X prints as X17 in octal and as XF by default.
TEST(StrictAddress, OctalXyNumberingAppliesToXAndYOnly) {
  const AddressRules octal{.xy = XyNumbering::kOctal};
  const auto x17 = ParseStrictAddress("X17", octal);
  ASSERT_TRUE(x17.ok()) << x17.error;
  EXPECT_EQ(x17.value.number, 15u);
  EXPECT_EQ(ParseStrictAddress("Y8", octal).error, "Y8 is not a Y address: Y numbers are octal");
  EXPECT_EQ(ParseStrictAddress("B1F", octal).value.number, 0x1Fu) << "B stays hexadecimal";
  EXPECT_EQ(FormatAddress(x17.value, XyNumbering::kOctal), "X17");
  EXPECT_EQ(FormatAddress(x17.value), "XF");
}

// The bit is exactly one hex digit after the dot, in either case, so W1F.a is bit 10. A second
// digit, or none at all, is refused.
TEST(StrictWordBit, ReadsOneHexDigitAfterTheDotOfAWordDevice) {
  const std::tuple<std::string_view, uint32_t, uint8_t> accepted[] = {
      {"D100.3", 100, 3}, {"D100.F", 100, 15}, {"W1F.a", 0x1F, 10}, {"D0.0", 0, 0}};
  for (const auto& [text, number, bit] : accepted) {
    const auto parsed = ParseStrictWordBit(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error;
    EXPECT_EQ(parsed.value.word.number, number) << text;
    EXPECT_EQ(parsed.value.bit, bit) << text;
  }
  // The word part follows the plain address rules, so D1F.3 gets the D-is-decimal message. A bit
  // device such as M is refused. Because these are parsed with kControl, Z1.3 fails on the device
  // list.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"D100", "D100 is not a bit of a word: give the bit after a dot, like D100.3"},
      {"M0.3", "M0.3 is not a bit of a word: M is a bit device"},
      {"D100.G", "D100.G is not a bit of a word: the bit after the dot is one hex digit, 0 to F"},
      {"D100.10", "the bit after the dot is one hex digit"},
      {"D100.", "the bit after the dot is one hex digit"},
      {"D1F.3", "D1F is not a D address: D numbers are decimal"},
      {"Z1.3", "Z is not one of"},
  };
  for (const auto& [text, error] : refused) {
    const auto parsed = ParseStrictWordBit(text, kControl);
    EXPECT_NE(parsed.error.find(error), std::string::npos) << text << ": " << parsed.error;
  }
}

// What the tool sends is FormatAddress of what it parsed strictly; the
// control reads that text leniently. The two must name the same device and
// head for every device of the control, up to its last address.
TEST(FormatAddress, ReadsBackThroughTheLenientParserToTheSameDeviceAndHead) {
  // The numbers tried cross the decimal and hexadecimal digit boundaries (9/10, 15/16, 255, 4095).
  // Any number past a device's limit is skipped, so D and M stop at 32767 while W and X go on to
  // 0xFFFF.
  for (const DeviceLimit& limit : ControlDevices()) {
    for (uint32_t number : {0u, 1u, 9u, 10u, 15u, 16u, 255u, 4095u, 32767u, 0xFFFFu}) {
      if (number > limit.max_number) continue;
      const DeviceAddress address{FindDevice(limit.name), number};
      const std::string text = FormatAddress(address);
      const auto strict = ParseStrictAddress(text, kControl);
      ASSERT_TRUE(strict.ok()) << text << ": " << strict.error;
      EXPECT_EQ(strict.value.number, number) << text;
      const Address lenient = ParseAddress(text);
      EXPECT_EQ(lenient.letter, limit.name) << text;
      // The lenient head is narrowed to 16 bits before it is compared. No number tried exceeds
      // 0xFFFF, so the cast drops nothing here.
      EXPECT_EQ(static_cast<uint16_t>(lenient.head), number) << text;
    }
  }
}

}  // namespace
}  // namespace ravodur::frame
