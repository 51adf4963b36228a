/*
 * Spells fields in either code: FieldWriter::Field and FieldReader::Field alone choose between
 * little-endian binary bytes and ASCII hex, and each sized writer and reader goes through them.
 */
#include "frame/mc_fields.h"

#include "frame/ascii_hex.h"

namespace ravodur::frame {

const char* FrameName(FrameType frame) {
  switch (frame) {
    case FrameType::k1E:
      return "1E";
    case FrameType::k3E:
      return "3E";
    case FrameType::k4E:
      return "4E";
  }
  return "?";
}

void FieldWriter::Field(uint32_t value, int bytes) {
  if (code_ == Code::kAscii) {
    AppendHex(out_, value, 2 * bytes);
    return;
  }
  // Low byte first: 0x1234 as two bytes is 34 12, while ASCII writes the same field as "1234".
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void FieldWriter::Digits(uint32_t value, int base, int width) {
  AppendDigits(out_, value, base, width);
}

void FieldWriter::PatchU16(size_t position, uint16_t value) {
  // The value is spelled through a scratch writer of the same code, so the patch has the width of
  // the placeholder U16 it overwrites; position must be where that placeholder starts.
  std::vector<uint8_t> field;
  FieldWriter(code_, field).U16(value);
  for (size_t i = 0; i < field.size(); ++i) out_[position + i] = field[i];
}

std::optional<uint32_t> FieldReader::Field(int bytes) {
  if (code_ == Code::kBinary) {
    // Binary fields come in 1, 2 or 4 bytes only; any other width reads as nullopt.
    switch (bytes) {
      case 1:
        return reader_.U8();
      case 2:
        return reader_.U16();
      case 4:
        return reader_.U32();
      default:
        return std::nullopt;
    }
  }
  const size_t width = FieldWidth(code_, static_cast<size_t>(bytes));
  if (reader_.remaining() < width) return std::nullopt;
  // The hex is parsed from a copy, so a field that is not hex leaves reader_ where it was.
  ByteReader probe = reader_;
  const auto value = ParseHex(*probe.Bytes(width));
  if (value) reader_ = probe;
  return value;
}

std::optional<uint8_t> FieldReader::U8() {
  const auto v = Field(1);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<uint16_t> FieldReader::U16() {
  const auto v = Field(2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> FieldReader::U32() {
  return Field(4);
}

}  // namespace ravodur::frame
