/*
 * Turns address text into numbers and rounds doubles to 16- or 32-bit integers. ReadDecimal has
 * DecimalScanner drop blanks and keep the longest sign, digits, fraction and exponent prefix, then
 * passes that prefix to std::from_chars. ReadHex folds hex digits into a 64-bit total capped just
 * past 32 bits. RoundTo holds the one half-to-even rule and throws Error kOverflow when the
 * rounded value falls outside the target type.
 */
#include "frame/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ravodur/error.h"
#include "util/hex.h"

namespace ravodur::frame {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

template <typename Int>
Int RoundTo(double value) {
  // Halves to even whatever the caller's floating-point rounding mode:
  // floor and the difference below are exact in every mode.
  double r = std::floor(value);
  const double fraction = value - r;
  // For 2.5, floor is 2, which is even, so it stays 2. For 3.5, floor is 3, which is odd, so it
  // becomes 4. For -2.5, floor is -3, which is odd, so it becomes -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
  // The range test is negated so that NaN, which fails every comparison, also throws.
  if (!(r >= std::numeric_limits<Int>::min() && r <= std::numeric_limits<Int>::max())) {
    throw Error(errc::kOverflow, "Overflow");
  }
  return static_cast<Int>(r);
}

// The characters of text with blanks removed, as far as they form a number.
class DecimalScanner {
 public:
  explicit DecimalScanner(std::string_view text) {
    for (char c : text)
      if (!IsBlank(c)) chars_.push_back(c);
  }

  // Builds text that std::from_chars accepts, with the exponent letter always written as
  // lower-case 'e'.
  std::string Scan() {
    std::string out;
    if (Peek() == '+' || Peek() == '-') out.push_back(Take());
    TakeDigits(out);
    if (Peek() == '.') {
      out.push_back(Take());
      TakeDigits(out);
    }
    if (Peek() == 'E' || Peek() == 'e') {
      // An exponent counts only when digits follow it ("12E" reads as 12).
      size_t digits_at = pos_ + 1;
      if (digits_at < chars_.size() && (chars_[digits_at] == '+' || chars_[digits_at] == '-'))
        ++digits_at;
      if (digits_at < chars_.size() && IsDigit(chars_[digits_at])) {
        out.push_back('e');
        ++pos_;
        if (Peek() == '+' || Peek() == '-') out.push_back(Take());
        TakeDigits(out);
      }
    }
    return out;
  }

 private:
  char Peek() const { return pos_ < chars_.size() ? chars_[pos_] : '\0'; }
  char Take() { return chars_[pos_++]; }
  void TakeDigits(std::string& out) {
    while (IsDigit(Peek())) out.push_back(Take());
  }

  std::string chars_;
  size_t pos_ = 0;
};

}  // namespace

int16_t RoundToInteger(double value) {
  return RoundTo<int16_t>(value);
}
int32_t RoundToLong(double value) {
  return RoundTo<int32_t>(value);
}

double ReadDecimal(std::string_view text) {
  std::string number = DecimalScanner(text).Scan();
  bool negative = false;
  // The sign is stripped here and applied at the end, because from_chars refuses a leading '+'.
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.erase(0, 1);
  }
  // When there is no exponent, find('e') gives npos, so any digit counts. ".e5" has digits only
  // after the 'e' and reads as 0.
  const bool has_digit = number.find_first_of("0123456789") < number.find('e');
  if (!has_digit) return 0.0;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  // A negative exponent means underflow, so "1e-400" gives 0 and "1e400" gives infinity; the sign
  // is applied afterwards.
  if (ec == std::errc::result_out_of_range) {
    const size_t e = number.find('e');
    const bool tiny = e != std::string::npos && e + 1 < number.size() && number[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

uint32_t ReadHex(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    // Blanks between digits are skipped, so "1 F" reads as 0x1F.
    if (IsBlank(c)) continue;
    const int digit = util::HexDigitValue(c);
    if (digit < 0) break;
    // The cap keeps value * 16 from overflowing 64 bits on long text. "123456789" is capped here
    // and then saturates to 0xFFFFFFFF.
    value = std::min<uint64_t>(value * 16 + static_cast<uint64_t>(digit), 0x1'0000'0000ULL);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFF'FFFFULL));
}

}  // namespace ravodur::frame
