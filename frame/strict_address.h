// Strict reading of device addresses typed by a person or a program: the
// device name, then only digits of that device's base, nothing else. "D1F",
// "D-5", "D1.5", "D1e3", "D0x10" and "D10 0" are refused with a message that
// says why, where the control's lenient reading would act on another device.
// Pure: text in, an address or an English message out.
#ifndef RAVODUR_FRAME_STRICT_ADDRESS_H_
#define RAVODUR_FRAME_STRICT_ADDRESS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/device.h"

namespace ravodur::frame {

// A device and a head number: D100 is {D, 100}, X1F is {X, 31}.
struct DeviceAddress {
  const Device* device = nullptr;
  uint32_t number = 0;
};

// A device a caller accepts, and the largest number it accepts for it.
struct DeviceLimit {
  std::string_view name;  // "D"
  uint32_t max_number;
};

struct AddressRules {
  // The largest head number of any device: the 3E and 4E frames carry three
  // bytes.
  uint32_t max_number = 0xFFFFFF;
  // When not empty, only these devices are accepted, each up to the smaller
  // of its own limit and max_number. Not owned.
  std::span<const DeviceLimit> only = {};
  // X and Y numbers in hexadecimal (most CPUs) or octal.
  XyNumbering xy = XyNumbering::kHex;
};

// The devices the Kerrow control reads with its lenient 1E parser: B, D, M,
// R, W, X and Y. Its head is a 16-bit value, so decimal heads end at 32767
// and hexadecimal heads at FFFF.
std::span<const DeviceLimit> ControlDevices();

// The outcome of a strict parse: a value, or why the text is not one.
template <typename T>
struct Parsed {
  T value{};
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

// Reads "D100", "X1F", "ZR1234", "TN3". The device name is matched exactly
// (upper case, the longest name first: "ZR10" is ZR), then one or more digits
// of the device's base (HeadBase: octal X and Y when rules.xy says so; a-f
// are taken as hex digits). The whole text must be used.
Parsed<DeviceAddress> ParseStrictAddress(std::string_view text, const AddressRules& rules = {});

// A single bit of a word device: "D100.3", the bit one hex digit 0 to F.
struct WordBitAddress {
  DeviceAddress word;
  uint8_t bit = 0;
};
Parsed<WordBitAddress> ParseStrictWordBit(std::string_view text, const AddressRules& rules = {});

// The address as the control's lenient parser reads it back to the same
// device and head: the name, then the number in the device's base, hex in
// upper case ("D100", "X1F"; "X17" for X15 with octal numbering).
std::string FormatAddress(const DeviceAddress& address, XyNumbering xy = XyNumbering::kHex);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_STRICT_ADDRESS_H_
