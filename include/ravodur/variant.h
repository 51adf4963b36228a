// Variant: the tagged value that crosses the control's dispatch surface.
//
// It is empty or holds one of: a 16-bit integer, a 32-bit long, a byte, a
// double, a UTF-8 text or an array of variants. The PLC commands return an
// Integer holding 1 or 0, so `k.ReadWordCmd("D100", n) == 1` reads naturally.
#ifndef RAVODUR_VARIANT_H_
#define RAVODUR_VARIANT_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ravodur/export.h"

namespace ravodur {

class RAVODUR_EXPORT Variant {
 public:
  enum class Type { kEmpty, kInteger, kLong, kByte, kDouble, kText, kArray };
  using Array = std::vector<Variant>;

  Variant() = default;
  Variant(int16_t v) : value_(v) {}
  Variant(int32_t v) : value_(v) {}
  Variant(uint8_t v) : value_(v) {}
  Variant(double v) : value_(v) {}
  Variant(std::string v) : value_(std::move(v)) {}
  Variant(const char* v) : value_(std::string(v)) {}
  Variant(Array v) : value_(std::move(v)) {}

  Type type() const { return static_cast<Type>(value_.index()); }
  bool IsEmpty() const { return type() == Type::kEmpty; }

  // Exact accessors: throw Error kTypeMismatch unless the type matches.
  int16_t AsInteger() const;
  int32_t AsLong() const;
  uint8_t AsByte() const;
  double AsDouble() const;
  const std::string& AsText() const;
  const Array& AsArray() const;

  // Converting accessors, as a scripting host coerces its arguments: numbers
  // round half to even and raise Error kOverflow when they leave the target
  // range; a text must be a decimal number (blanks around it allowed),
  // else kTypeMismatch; empty converts to 0 or "".
  // Arrays raise kTypeMismatch.
  int16_t ToInteger() const;
  int32_t ToLong() const;
  uint8_t ToByte() const;
  double ToDouble() const;
  std::string ToText() const;

  friend bool operator==(const Variant& a, const Variant& b) { return a.value_ == b.value_; }
  // True when the variant holds a number (of any width) equal to v.
  friend bool operator==(const Variant& a, int v) { return a.IsNumber() && a.ToDouble() == v; }

 private:
  bool IsNumber() const;

  std::variant<std::monostate, int16_t, int32_t, uint8_t, double, std::string, Array> value_;
};

}  // namespace ravodur

#endif  // RAVODUR_VARIANT_H_
