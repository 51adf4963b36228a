#include "ravodur/variant.h"

#include <cmath>
#include <sstream>

#include "frame/number.h"
#include "ravodur/error.h"

namespace ravodur {

namespace {

[[noreturn]] void ThrowTypeMismatch() {
  throw Error(errc::kTypeMismatch, "Type mismatch");
}

// get_if gives null for any other alternative, so AsLong on an int16_t value throws instead of
// widening.
template <typename T, typename V>
const T& Exact(const V& value) {
  if (const T* p = std::get_if<T>(&value)) return *p;
  ThrowTypeMismatch();
}

// A text that is wholly a decimal number (blanks around it allowed), as a
// scripting host converts text to a number; anything else is a mismatch.
double TextToNumber(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  const std::string_view t(text.data() + begin, end - begin);
  size_t i = 0, digits = 0;
  const auto take_digits = [&] {
    size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  digits += take_digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits += take_digits();
  }
  if (digits > 0 && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (take_digits() == 0) digits = 0;
  }
  // For " -1.5e3 " the blanks are trimmed, then the sign, 1, the point, 5 and exponent 3 are taken
  // and i reaches the end. For 1e, a lone point, e5 and empty text, either digits ends at 0 or i
  // stops short of the end, so they raise a mismatch.
  if (digits == 0 || i != t.size()) ThrowTypeMismatch();
  return frame::ReadDecimal(t);
}

}  // namespace

int16_t Variant::AsInteger() const {
  return Exact<int16_t>(value_);
}
int32_t Variant::AsLong() const {
  return Exact<int32_t>(value_);
}
uint8_t Variant::AsByte() const {
  return Exact<uint8_t>(value_);
}
double Variant::AsDouble() const {
  return Exact<double>(value_);
}
const std::string& Variant::AsText() const {
  return Exact<std::string>(value_);
}
const Variant::Array& Variant::AsArray() const {
  return Exact<Array>(value_);
}

bool Variant::IsNumber() const {
  const Type t = type();
  return t == Type::kInteger || t == Type::kLong || t == Type::kByte || t == Type::kDouble;
}

double Variant::ToDouble() const {
  switch (type()) {
    case Type::kEmpty:
      return 0;
    case Type::kInteger:
      return std::get<int16_t>(value_);
    case Type::kLong:
      return std::get<int32_t>(value_);
    case Type::kByte:
      return std::get<uint8_t>(value_);
    case Type::kDouble:
      return std::get<double>(value_);
    case Type::kText:
      return TextToNumber(std::get<std::string>(value_));
    case Type::kArray:
      break;
  }
  ThrowTypeMismatch();
}

int16_t Variant::ToInteger() const {
  return frame::RoundToInteger(ToDouble());
}

int32_t Variant::ToLong() const {
  return frame::RoundToLong(ToDouble());
}

uint8_t Variant::ToByte() const {
  // The 0 to 255 range is checked after ToInteger has rounded, so it applies to the rounded value.
  const int16_t v = ToInteger();
  if (v < 0 || v > 255) throw Error(errc::kOverflow, "Overflow");
  return static_cast<uint8_t>(v);
}

std::string Variant::ToText() const {
  switch (type()) {
    case Type::kEmpty:
      return {};
    case Type::kText:
      return std::get<std::string>(value_);
    case Type::kArray:
      ThrowTypeMismatch();
    // Precision 15 in the default float format gives at most 15 significant digits, e.g. 0.1 as
    // 0.1 and 1e20 as 1e+20.
    case Type::kDouble: {
      std::ostringstream out;
      out.precision(15);
      out << std::get<double>(value_);
      return out.str();
    }
    default:
      return std::to_string(static_cast<int64_t>(ToDouble()));
  }
}

}  // namespace ravodur
