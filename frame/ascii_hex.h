// Fields of ASCII code: numbers written as fixed-width text, most
// significant digit first, and read back strictly.
#ifndef RAVODUR_FRAME_ASCII_HEX_H_
#define RAVODUR_FRAME_ASCII_HEX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ravodur::frame {

// Appends value as `digits` upper-case hex characters, zero-padded on the
// left; higher digits that do not fit are dropped.
void AppendHex(std::vector<uint8_t>& out, uint32_t value, int digits);

// Appends value in base 8, 10 or 16 as `digits` characters (upper-case),
// zero-padded on the left. The caller checks that it fits (MaxDigitsValue).
void AppendDigits(std::vector<uint8_t>& out, uint32_t value, int base, int digits);

// The largest value `digits` characters can write in base (6 decimal
// digits: 999999).
uint32_t MaxDigitsValue(int base, int digits);

// The value of 1 to 8 hex characters (either case), or nullopt when the
// text is empty, longer than 8, or holds anything but hex digits.
std::optional<uint32_t> ParseHex(std::span<const uint8_t> text);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_ASCII_HEX_H_
