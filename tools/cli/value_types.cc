/*
 * Converts between typed values and PLC words: names of types, command-line numbers parsed into
 * the words of a type, and words read back formatted as ShownValue pairs of human text and JSON
 * text. kNames is indexed by ValueType, which turns the enum into its name and back. Parsing
 * checks range and notation before handing one value to values::ToWords; formatting decodes
 * through values::FromWords and gives integers the same text in both forms, while float and double
 * that are not finite become quoted JSON strings.
 */
#include "tools/cli/value_types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "client/values.h"
#include "tools/cli/args.h"
#include "tools/cli/json.h"
#include "util/number_text.h"

namespace ravodur::cli {

namespace {

// Must stay in the order of the ValueType enumerators: ParseValueType casts an index into the enum
// and ValueTypeName indexes by it.
constexpr std::string_view kNames[] = {"int16", "uint16", "int32", "uint32",
                                       "float", "double", "text",  "bit"};

// A whole number: an optional minus sign and decimal digits, or 0x and hex
// digits (the pattern, at most the type's width).
bool WholeNumber(const std::string& text, long long* value, bool* hex) {
  *hex = text.size() > 2 && (text.starts_with("0x") || text.starts_with("0X"));
  // "0x" alone is not taken as hex; it is parsed as decimal, which stops at 'x' and fails.
  const char* begin = text.c_str() + (*hex ? 2 : 0);
  const char* end = text.c_str() + text.size();
  // The base-16 parse would accept a sign, so a minus after 0x is refused here.
  if (begin == end || (*hex && *begin == '-')) return false;
  if (!*hex && *begin == '-' && begin + 1 == end) return false;
  // The whole text must be consumed: "12a" fails, and so does a number beyond long long.
  const auto r = std::from_chars(begin, end, *value, *hex ? 16 : 10);
  return r.ec == std::errc() && r.ptr == end;
}

template <typename T>
std::vector<uint16_t> Words(T v) {
  // One value through ToWords, giving the words of its type.
  return values::ToWords<T>(std::span<const T>(&v, 1));
}

template <typename T>
std::vector<uint16_t> Integer(const std::string& text, const std::string& what,
                              std::string_view type) {
  using U = std::make_unsigned_t<T>;
  // Signed types also take their unsigned pattern, as write always has
  // (65535 is -1 for int16), and hex up to the type's width.
  const long long lo = std::numeric_limits<T>::min();
  // The upper bound is the unsigned maximum for signed types too, so int16 takes -32768 to 65535.
  const long long hi = std::numeric_limits<U>::max();
  // Hex digits allowed: 4 for int16 and uint16, 8 for int32 and uint32.
  const int hex_digits = static_cast<int>(sizeof(T) * 2);
  long long v = 0;
  bool hex = false;
  const std::string range = std::is_signed_v<T> ? std::to_string(lo) + " to " + std::to_string(hi)
                                                : "0 to " + std::to_string(hi);
  const std::string pattern = "0x" + std::string(static_cast<size_t>(hex_digits), '0') + " to 0x" +
                              std::string(static_cast<size_t>(hex_digits), 'F');
  if (!WholeNumber(text, &v, &hex)) {
    throw UsageError(what + " must be a whole number or 0x and hex digits for " +
                     std::string(type) + ", not '" + text + "'");
  }
  // Hex length is counted as typed, so for int16 "0x0001" passes but "0x00001" is refused although
  // its value fits.
  if (v < lo || v > hi || (hex && static_cast<int>(text.size()) - 2 > hex_digits)) {
    throw UsageError(what + " must be from " + range + " (or " + pattern + ") for " +
                     std::string(type) + ", not " + text);
  }
  // Stored as the unsigned pattern: for int16, -1 and 65535 both give 0xFFFF, and 40000 is kept as
  // 40000.
  return Words(static_cast<U>(static_cast<long long>(v)));
}

template <typename T>
std::vector<uint16_t> Real(const std::string& text, const std::string& what,
                           std::string_view type) {
  // Decimal notation only: no hex floats, no "nan" or "inf" typed by chance.
  const bool plain =
      !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
  double v = 0;
  const auto r = plain ? std::from_chars(text.data(), text.data() + text.size(), v)
                       : std::from_chars_result{text.data(), std::errc::invalid_argument};
  // Trailing text also fails: "1..2" leaves the parse short of the end.
  if (r.ec == std::errc::invalid_argument || r.ptr != text.data() + text.size()) {
    throw UsageError(what + " must be a decimal number for " + std::string(type) + ", not '" +
                     text + "'");
  }
  // A value beyond double sets result_out_of_range; a float is also refused above its own maximum,
  // so "1e39" fits double but not float.
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(v) ||
      std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) {
    throw UsageError(what + " does not fit " + std::string(type) + " (at most " +
                     (sizeof(T) == 4 ? "3.4e38" : "1.8e308") + " either way), not " + text);
  }
  // A double parsed for float is rounded here by the cast.
  return Words(static_cast<T>(v));
}

template <typename T>
ShownValue ShownReal(T v) {
  // JSON has no literals for NaN or infinity, so these go out as quoted strings.
  if (!std::isfinite(v)) {
    const std::string t = std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
    return {t, "\"" + t + "\""};
  }
  // The same text serves as both the human and the JSON form.
  const std::string t = util::ShortestText(v);
  return {t, t};
}

}  // namespace

ValueType ParseValueType(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<ValueType>(i);
  throw UsageError("--type must be one of " + ValueTypeNames() + ", not '" + std::string(name) +
                   "'");
}

std::string_view ValueTypeName(ValueType type) {
  return kNames[static_cast<size_t>(type)];
}

std::string ValueTypeNames() {
  std::string out;
  for (std::string_view n : kNames) out += (out.empty() ? "" : "|") + std::string(n);
  return out;
}

// Zero for text and bit, which IsNumeric relies on to tell them apart from the number types.
size_t WordsPerValue(ValueType type) {
  switch (type) {
    case ValueType::kInt16:
    case ValueType::kUInt16:
      return 1;
    case ValueType::kInt32:
    case ValueType::kUInt32:
    case ValueType::kFloat:
      return 2;
    case ValueType::kDouble:
      return 4;
    case ValueType::kText:
    case ValueType::kBit:
      return 0;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

bool IsNumeric(ValueType type) {
  return WordsPerValue(type) != 0;
}

std::vector<uint16_t> ParseTypedNumber(ValueType type, const std::string& text,
                                       const std::string& what) {
  const std::string_view name = ValueTypeName(type);
  switch (type) {
    case ValueType::kInt16:
      return Integer<int16_t>(text, what, name);
    case ValueType::kUInt16:
      return Integer<uint16_t>(text, what, name);
    case ValueType::kInt32:
      return Integer<int32_t>(text, what, name);
    case ValueType::kUInt32:
      return Integer<uint32_t>(text, what, name);
    case ValueType::kFloat:
      return Real<float>(text, what, name);
    case ValueType::kDouble:
      return Real<double>(text, what, name);
    case ValueType::kText:
    case ValueType::kBit:
      break;
  }
  // Text and bit have no number form here, so callers must not send them.
  throw UsageError(std::string(name) + " is not a number type");
}

std::vector<ShownValue> FormatNumbers(ValueType type, std::span<const uint16_t> words) {
  std::vector<ShownValue> out;
  // Integers get the same text in both forms, so words read as int16 show 0xFFFF as -1.
  const auto integers = [&out](const auto& values) {
    for (const auto v : values) {
      const std::string t = std::to_string(v);
      out.push_back({t, t});
    }
  };
  switch (type) {
    case ValueType::kInt16:
      integers(values::FromWords<int16_t>(words));
      break;
    case ValueType::kUInt16:
      integers(values::FromWords<uint16_t>(words));
      break;
    case ValueType::kInt32:
      integers(values::FromWords<int32_t>(words));
      break;
    case ValueType::kUInt32:
      integers(values::FromWords<uint32_t>(words));
      break;
    case ValueType::kFloat:
      for (float v : values::FromWords<float>(words)) out.push_back(ShownReal(v));
      break;
    case ValueType::kDouble:
      for (double v : values::FromWords<double>(words)) out.push_back(ShownReal(v));
      break;
    case ValueType::kText:
    case ValueType::kBit:
      break;
  }
  return out;
}

ShownValue FormatText(const std::string& text) {
  // The human form is the text as it is, the JSON form a quoted JSON string, and the third field
  // is set for text only.
  return {text, JsonString(text), true};
}

ShownValue FormatBit(bool on) {
  // A bit is 1 or 0 in both forms.
  return on ? ShownValue{"1", "1"} : ShownValue{"0", "0"};
}

}  // namespace ravodur::cli
