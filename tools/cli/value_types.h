// The types --type reads and writes over consecutive PLC words: 16-bit and
// 32-bit integers, IEEE 754 floats and doubles (low word first), text (two
// characters a word) and bit points. Parsing a value checks that it fits its
// type; formatting gives the text a person reads and the JSON a program does.
#ifndef RAVODUR_TOOLS_CLI_VALUE_TYPES_H_
#define RAVODUR_TOOLS_CLI_VALUE_TYPES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravodur::cli {

enum class ValueType : uint8_t { kInt16, kUInt16, kInt32, kUInt32, kFloat, kDouble, kText, kBit };

// "int16", "float"...; throws UsageError naming --type for another name.
ValueType ParseValueType(std::string_view name);
std::string_view ValueTypeName(ValueType type);
// "int16|uint16|...|bit", for help and completion.
std::string ValueTypeNames();

// The words one value takes (1, 2 or 4); text and bits: 0 (counted apart).
size_t WordsPerValue(ValueType type);
bool IsNumeric(ValueType type);

// The words holding one typed number typed as text ("-2", "0x7FFF",
// "1.5e3"), low word first. Throws UsageError saying the type's range when
// it does not fit: "VALUE must be from -2147483648 to 2147483647 for int32".
std::vector<uint16_t> ParseTypedNumber(ValueType type, const std::string& text,
                                       const std::string& what);

// A value as shown: `text` for people, `json` as a JSON value; is_text
// tells a text from a number shown as a JSON string.
struct ShownValue {
  std::string text;
  std::string json;
  bool is_text = false;
  bool operator==(const ShownValue&) const = default;
};

// The numbers held in words (words.size() a multiple of WordsPerValue).
// Floats and doubles in the shortest form that reads back the same; a NaN
// or infinity is nan, inf or -inf, and in JSON, which has no such numbers,
// the strings "nan", "inf" and "-inf" (null would read as no value).
std::vector<ShownValue> FormatNumbers(ValueType type, std::span<const uint16_t> words);
ShownValue FormatText(const std::string& text);
ShownValue FormatBit(bool on);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_VALUE_TYPES_H_
