/*
 * Reads the values of read and watch through a ClientSession and gives each its address. The
 * constructor fixes the address text, count and type from the invocation once; each Read runs one
 * session command and picks the client call by the type and by whether the head device holds
 * 32-bit points. Labels rebuilds the address of each value from the head argument with the same
 * type rules, so its count matches the values of a successful Read.
 */
#include "tools/cli/value_reader.h"

#include "util/hex.h"

namespace ravodur::cli {

// The bit is written as one hex digit, so bit 10 gives "D100.A"; the & 15 keeps the index within
// the 16 digits.
std::string WordBitText(const ArgValue& v) {
  return frame::FormatAddress(v.address) + "." + util::kHexDigits[*v.bit & 15];
}

ValueReader::ValueReader(const Invocation& in, std::function<bool()> interrupted)
    : adr_(in.WordBit() ? WordBitText(in.Arg(0)) : ClientAddress(in.Arg(0))),
      head_arg_(in.Arg(0)),
      head_(in.Arg(0).address),
      count_(static_cast<size_t>(in.Arg(1).number)),
      type_(in.type()),
      word_bit_(in.WordBit()),
      session_(in, std::move(interrupted)) {}

std::optional<std::vector<ShownValue>> ValueReader::Read() {
  std::vector<ShownValue> out;
  const bool ok = session_.Run([&](Client& c) {
    if (word_bit_) {
      // A bit of a word is one value, whatever the count.
      out.push_back(FormatBit(c.ReadWordBit(adr_)));
    } else if (type_ == ValueType::kText) {
      out.push_back(FormatText(c.ReadText(adr_, count_)));
    } else if (type_ == ValueType::kBit) {
      for (bool b : c.ReadBits(adr_, count_)) out.push_back(FormatBit(b));
    } else if (DoubleWordPoints()) {
      // One 32-bit value a point (LTN0, LTN1...), as the low and high word.
      std::vector<uint16_t> words;
      for (uint32_t v : c.ReadUInt32(adr_, count_)) {
        words.push_back(static_cast<uint16_t>(v));
        words.push_back(static_cast<uint16_t>(v >> 16));
      }
      out = FormatNumbers(type_, words);
    } else {
      // The count is in values, so three int32 read six words.
      out = FormatNumbers(type_, c.ReadWords(adr_, count_ * WordsPerValue(type_)));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

bool ValueReader::DoubleWordPoints() const {
  return head_.device != nullptr && head_.device->dword;
}

std::vector<std::string> ValueReader::Labels() const {
  if (type_ == ValueType::kText || word_bit_) return {adr_};
  // A word of a bit device holds 16 points: M0, M16.
  const uint32_t step = type_ == ValueType::kBit ? 1
                        : head_.device != nullptr && head_.device->kind == frame::DeviceKind::kBit
                            ? 16
                            : 1;
  const size_t per = type_ == ValueType::kBit || DoubleWordPoints() ? 1 : WordsPerValue(type_);
  std::vector<std::string> labels;
  for (size_t i = 0; i < count_; ++i)
    labels.push_back(ClientAddress(head_arg_, step * static_cast<uint32_t>(i * per)));
  return labels;
}

}  // namespace ravodur::cli
