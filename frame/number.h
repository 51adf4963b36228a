// Reading numbers out of address text, and the one rounding rule: to the
// nearest integer, halves to even, overflow raised as error 6.
#ifndef RAVODUR_FRAME_NUMBER_H_
#define RAVODUR_FRAME_NUMBER_H_

#include <cstdint>
#include <string_view>

namespace ravodur::frame {

// Rounds half to even; raises Error kOverflow outside -32768..32767 (and for NaN).
int16_t RoundToInteger(double value);
// The same for the 32-bit range.
int32_t RoundToLong(double value);

// Reads a decimal number with optional sign, fraction and exponent from the
// start of text. Blanks (space, tab, line feed) anywhere are skipped; reading
// stops at the first character that cannot continue the number; nothing
// readable gives 0. A magnitude too large for a double gives infinity.
double ReadDecimal(std::string_view text);

// Reads hex digits from the start of text, skipping blanks, up to the first
// other character. Values above 0xFFFFFFFF saturate there.
uint32_t ReadHex(std::string_view text);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_NUMBER_H_
