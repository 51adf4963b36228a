// Fields of an MC frame in either code. The frames lay out the same fields
// in binary and ASCII code; only their spelling differs: a binary field is
// little-endian bytes, an ASCII field twice as many hex characters, most
// significant digit first. Writing and reading through these keeps one
// description of each layout for both codes.
#ifndef RAVODUR_FRAME_MC_FIELDS_H_
#define RAVODUR_FRAME_MC_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "frame/mc_types.h"
#include "frame/reader.h"

namespace ravodur::frame {

class FieldWriter {
 public:
  // Appends to out.
  FieldWriter(Code code, std::vector<uint8_t>& out) : code_(code), out_(out) {}

  void U8(uint8_t value) { Field(value, 1); }
  void U16(uint16_t value) { Field(value, 2); }
  void U24(uint32_t value) { Field(value, 3); }
  void U32(uint32_t value) { Field(value, 4); }
  // Raw bytes, written as they are in either code.
  void Raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void Text(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // ASCII code only: value in base as `width` digits.
  void Digits(uint32_t value, int base, int width);

  // Rewrites the 16-bit field written at position (a length filled in once
  // the rest is known).
  void PatchU16(size_t position, uint16_t value);

  size_t size() const { return out_.size(); }
  Code code() const { return code_; }

 private:
  void Field(uint32_t value, int bytes);

  Code code_;
  std::vector<uint8_t>& out_;
};

// Reads fields in either code through a ByteReader. A field that is short
// or, in ASCII code, not hex reads as nullopt and leaves the reader where
// it was.
class FieldReader {
 public:
  FieldReader(Code code, std::span<const uint8_t> bytes) : code_(code), reader_(bytes) {}

  std::optional<uint8_t> U8();
  std::optional<uint16_t> U16();
  std::optional<uint32_t> U32();
  // The next n bytes as they are.
  std::optional<std::span<const uint8_t>> Raw(size_t n) { return reader_.Bytes(n); }

  size_t remaining() const { return reader_.remaining(); }
  size_t position() const { return reader_.position(); }

 private:
  std::optional<uint32_t> Field(int bytes);

  Code code_;
  ByteReader reader_;
};

// The width of a field of `bytes` binary bytes in code (ASCII doubles it).
constexpr size_t FieldWidth(Code code, size_t bytes) {
  return code == Code::kAscii ? 2 * bytes : bytes;
}

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_FIELDS_H_
