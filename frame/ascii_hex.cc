/*
 * Writes and reads fixed-width ASCII digit text. AppendDigits and AppendHex pad on the left with
 * '0'. MaxDigitsValue gives the largest value a width holds. ParseHex reads up to eight
 * hexadecimal digits in either case.
 */
#include "frame/ascii_hex.h"
#include "util/hex.h"

namespace ravodur::frame {

void AppendHex(std::vector<uint8_t>& out, uint32_t value, int digits) {
  AppendDigits(out, value, 16, digits);
}

void AppendDigits(std::vector<uint8_t>& out, uint32_t value, int base, int digits) {
  const size_t start = out.size();
  // The field is filled with '0' first, and the loop stops once value is used up: 0x2A in 4 hex
  // digits gives "002A".
  out.resize(start + static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0 && value != 0; --i) {
    out[start + static_cast<size_t>(i)] = static_cast<uint8_t>(util::kHexDigits[value % base]);
    value /= base;
  }
}

uint32_t MaxDigitsValue(int base, int digits) {
  // Computed in 64 bits: base 16 with 4 digits gives 65535, and base 10 with 3 digits gives 999.
  uint64_t max = 1;
  for (int i = 0; i < digits; ++i) max *= static_cast<uint64_t>(base);
  return static_cast<uint32_t>(max - 1);
}

std::optional<uint32_t> ParseHex(std::span<const uint8_t> text) {
  // Eight digits at most, so the value fits 32 bits; empty text or any non-hex byte gives nullopt.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (uint8_t c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

}  // namespace ravodur::frame
