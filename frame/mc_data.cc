/*
 * Turns the data part of a successful reply into values. Each decoder first calls Usable, which
 * refuses an Expectation whose shape is not the decoder's and then runs CheckData: the length must
 * equal e.data_length, and each shape's characters or bit points must be valid. Only after both
 * pass do the readers run, so they dereference FieldReader results without testing them: every
 * field is known to be present and, in ASCII code, hex. DecodeTimerStatus reuses DecodeWords and
 * takes one bit from each timer's status word.
 */
#include "frame/mc_data.h"

#include "frame/bit_points.h"
#include "frame/device.h"
#include "frame/mc_fields.h"

namespace ravodur::frame {

namespace {

// The CPU name field of a 3E/4E model reply, read as raw characters in either code.
constexpr size_t kCpuNameLength = 16;

bool IsHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool AllHex(std::span<const uint8_t> text) {
  for (uint8_t c : text)
    if (!IsHex(c)) return false;
  return true;
}

const char* ShapeName(ReplyShape shape) {
  switch (shape) {
    case ReplyShape::kNone:
      return "no data";
    case ReplyShape::kWords:
      return "words";
    case ReplyShape::kBits:
      return "bit points";
    case ReplyShape::kRandom:
      return "random read values";
    case ReplyShape::kCpuModel:
      return "a CPU model";
    case ReplyShape::kLoopback:
      return "loopback data";
  }
  return "?";
}

// The data is checked and of the shape the decoder reads.
std::optional<CodecError> Usable(const Expectation& e, std::span<const uint8_t> data,
                                 ReplyShape shape) {
  // The shape is compared before the data, so a decoder given another request's Expectation
  // reports the mismatch of shapes rather than a misleading length error.
  if (e.shape != shape) {
    return CodecError{std::string("the request expects ") + ShapeName(e.shape) + ", not " +
                      ShapeName(shape)};
  }
  if (auto problem = CheckData(e, data)) return CodecError{*problem};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckData(const Expectation& e, std::span<const uint8_t> data) {
  const bool ascii = e.code == Code::kAscii;
  // The length is tested first for every shape, so the checks below need no bounds tests; in ASCII
  // code a CPU model's data_length is at least 4, which data.last(4) relies on.
  if (data.size() != e.data_length) {
    return "the reply carries " + std::to_string(data.size()) + (ascii ? " characters" : " bytes") +
           " of data where the request expects " + std::to_string(e.data_length);
  }
  switch (e.shape) {
    case ReplyShape::kNone:
    case ReplyShape::kLoopback:  // DecodeLoopback checks it
      return std::nullopt;
    case ReplyShape::kWords:
    case ReplyShape::kRandom:
      if (ascii && !AllHex(data)) return "the reply's data is not ASCII hex";
      return std::nullopt;
    case ReplyShape::kCpuModel:
      // Only the model code is hex; the 16 name characters before it are text in either code.
      if (ascii && !AllHex(data.last(4))) return "the reply's model code is not ASCII hex";
      return std::nullopt;
    case ReplyShape::kBits:
      return StrictPointsFault(data, e.words, ascii);
  }
  return std::nullopt;
}

Result<std::vector<uint16_t>> DecodeWords(const Expectation& e, std::span<const uint8_t> data) {
  if (auto error = Usable(e, data, ReplyShape::kWords)) return *error;
  std::vector<uint16_t> out(e.words);
  FieldReader r(e.code, data);
  // Each U16 succeeds here: Usable has matched the length to 2 bytes (ASCII: 4 hex characters) a
  // word, and has checked the hex.
  for (uint16_t& v : out) v = *r.U16();
  return out;
}

Result<std::vector<bool>> DecodeBits(const Expectation& e, std::span<const uint8_t> data) {
  if (auto error = Usable(e, data, ReplyShape::kBits)) return *error;
  std::vector<bool> out(e.words);
  // Point i is in byte i/2 in binary; e.g. byte 0x10 gives point 0 on (high nibble) and point 1
  // off.
  for (size_t i = 0; i < out.size(); ++i) {
    if (e.code == Code::kAscii) {
      // ASCII: one character a point; any character but '1' reads as off.
      out[i] = data[i] == '1';
    } else {
      // Two points a byte, the first in the high nibble.
      out[i] = ((i % 2 == 0 ? data[i / 2] >> 4 : data[i / 2]) & 0x01) != 0;
    }
  }
  return out;
}

Result<std::vector<bool>> DecodeTimerStatus(const Expectation& e, std::span<const uint8_t> data,
                                            uint8_t bit) {
  // Refused before decoding, since a partial timer would have no whole status word to take a bit
  // from.
  if (e.words % kLongTimerWords != 0)
    return CodecError{"the request does not read whole long timers"};
  auto words = DecodeWords(e, data);
  if (!words.ok()) return CodecError{words.error()};
  std::vector<bool> out(e.words / kLongTimerWords);
  // Timer i's status is word i * kLongTimerWords + kLongTimerStatusWord; bit 0 is the coil and bit
  // 1 the contact.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = ((words.value()[i * kLongTimerWords + kLongTimerStatusWord] >> bit) & 1) != 0;
  return out;
}

Result<RandomValues> DecodeRandomRead(const Expectation& e, std::span<const uint8_t> data) {
  if (auto error = Usable(e, data, ReplyShape::kRandom)) return *error;
  RandomValues out;
  out.words.resize(e.words);
  out.dwords.resize(e.dwords);
  FieldReader r(e.code, data);
  for (uint16_t& v : out.words) v = *r.U16();
  for (uint32_t& v : out.dwords) v = *r.U32();
  return out;
}

Result<CpuModel> DecodeCpuModel(const Expectation& e, std::span<const uint8_t> data) {
  if (auto error = Usable(e, data, ReplyShape::kCpuModel)) return *error;
  CpuModel out;
  FieldReader r(e.code, data);
  // 1E replies carry only the model code, and DataLength gives them no name characters.
  if (e.frame != FrameType::k1E) {
    const auto name = *r.Raw(kCpuNameLength);
    out.name.assign(name.begin(), name.end());
    // A name of spaces only makes find_last_not_of return npos, and npos + 1 wraps to 0, so the
    // name ends up empty.
    out.name.erase(out.name.find_last_not_of(' ') + 1);
  }
  out.code = *r.U16();
  return out;
}

}  // namespace ravodur::frame
