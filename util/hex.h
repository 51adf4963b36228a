// Upper-case hexadecimal text: the one digit table, for frames written in
// ASCII code, device numbers in base 8 or 16, traces and messages.
// Header-only, so that the simulator and the tests' helpers use it without
// linking the library.
#ifndef RAVODUR_UTIL_HEX_H_
#define RAVODUR_UTIL_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravodur::util {

// Digit n (0 to 15) in upper case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Two digits a byte, first byte first, pairs joined by separator:
// {0x81, 0x00} is "8100", or "81 00" with " ".
inline std::string HexText(std::span<const uint8_t> bytes, std::string_view separator = {}) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += separator;
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// value as width hex digits, zero-padded on the left; higher digits that do
// not fit are dropped.
inline std::string PaddedHex(uint32_t value, int width) {
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0 && value != 0; --i, value >>= 4) out[i] = kHexDigits[value & 0x0F];
  return out;
}

// value in base 2 to 16, as few digits as it takes ("0" for zero).
inline std::string BaseDigits(uint32_t value, int base) {
  const auto b = static_cast<uint32_t>(base);
  std::string out;
  do {
    out.insert(out.begin(), kHexDigits[value % b]);
    value /= b;
  } while (value != 0);
  return out;
}

// The value of one hex digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace ravodur::util

#endif  // RAVODUR_UTIL_HEX_H_
