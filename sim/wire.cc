/*
 * Implements the field reader and writer declared in the header. Every read goes through
 * FieldReader::Take, the one bounds check. After a short input or a non-digit, the sticky fault
 * makes each later read return 0 without moving on. FieldWriter::Number grows the buffer first and
 * then fills the new field through NumberAt.
 */
#include "sim/wire.h"
#include "util/hex.h"

namespace ravodur::sim {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only upper-case letters count as digits, so a lower-case 'a' gives -1 and faults an ASCII
  // field.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FieldReader::Take(size_t n, const uint8_t*& at) {
  if (fault_ != Fault::kNone) return false;
  if (n > left_) {
    fault_ = Fault::kShort;
    return false;
  }
  at = p_;
  p_ += n;
  left_ -= n;
  return true;
}

uint32_t FieldReader::Number(size_t bytes) {
  const uint8_t* at = nullptr;
  if (!Take(Width(code_, bytes), at)) return 0;
  uint32_t value = 0;
  if (code_ == Code::kBinary) {
    // Walks from the last byte down, so the first byte ends up lowest: 0x34 0x12 reads as 0x1234.
    for (size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
    return value;
  }
  for (size_t i = 0; i < 2 * bytes; ++i) {
    const int digit = HexValue(at[i]);
    if (digit < 0) {
      fault_ = Fault::kText;
      return 0;
    }
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

uint32_t FieldReader::Digits(size_t digits, uint32_t base) {
  const uint8_t* at = nullptr;
  if (!Take(digits, at)) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    // In base 8 the digit '8' gives 8, which is not below 8, so it is refused.
    if (at[i] < '0' || static_cast<uint32_t>(at[i] - '0') >= base) {
      fault_ = Fault::kText;
      return 0;
    }
    value = value * base + (at[i] - '0');
  }
  return value;
}

std::string_view FieldReader::Raw(size_t n) {
  const uint8_t* at = nullptr;
  if (!Take(n, at)) return {};
  return {reinterpret_cast<const char*>(at), n};
}

void FieldWriter::Number(size_t bytes, uint32_t value) {
  bytes_.resize(bytes_.size() + Width(code_, bytes));
  NumberAt(bytes_.size() - Width(code_, bytes), bytes, value);
}

void FieldWriter::Raw(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void FieldWriter::NumberAt(size_t offset, size_t bytes, uint32_t value) {
  uint8_t* at = bytes_.data() + offset;
  if (code_ == Code::kBinary) {
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
    return;
  }
  // Fills the digits from the right, one low nibble at a time: value 0x1A in one byte becomes
  // "1A". Higher bits that do not fit are dropped.
  for (size_t i = 2 * bytes; i-- > 0;) {
    at[i] = static_cast<uint8_t>(util::kHexDigits[value & 15]);
    value >>= 4;
  }
}

}  // namespace ravodur::sim
