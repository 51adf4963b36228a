#include "frame/e1_frame.h"

#include "frame/reader.h"
#include "util/hex.h"

namespace ravodur::frame::e1 {

void AppendHeader(std::vector<uint8_t>& out, const Header& h) {
  const uint8_t bytes[kHeaderSize] = {
      h.code,
      h.pc,
      static_cast<uint8_t>(h.timer),
      static_cast<uint8_t>(h.timer >> 8),
      static_cast<uint8_t>(h.head),
      static_cast<uint8_t>(h.head >> 8),
      static_cast<uint8_t>(h.head >> 16),
      static_cast<uint8_t>(h.head >> 24),
      static_cast<uint8_t>(h.device_code),
      static_cast<uint8_t>(h.device_code >> 8),
      h.count,
      0x00,
  };
  out.insert(out.end(), bytes, bytes + kHeaderSize);
}

Reply ReadReply(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  Reply reply;
  reply.code = in.U8();
  if (reply.code) reply.end_code = in.U8();
  reply.rest = in.Rest();
  return reply;
}

std::vector<int16_t> ReadWords(std::span<const uint8_t> data) {
  ByteReader in(data);
  std::vector<int16_t> words;
  words.reserve(data.size() / 2);
  while (const auto w = in.U16()) words.push_back(static_cast<int16_t>(*w));
  return words;
}

std::vector<uint8_t> ReadBits(std::span<const uint8_t> data) {
  ByteReader in(data);
  std::vector<uint8_t> points;
  points.reserve(2 * data.size());
  while (const auto b = in.U8()) {
    points.push_back((*b >> 4) != 0 ? 1 : 0);
    points.push_back((*b & 0x0F) != 0 ? 1 : 0);
  }
  return points;
}

void AppendBits(std::vector<uint8_t>& out, const std::vector<bool>& points) {
  for (size_t i = 0; i < points.size(); i += 2) {
    const bool low = i + 1 < points.size() && points[i + 1];
    out.push_back(static_cast<uint8_t>((points[i] ? 0x10 : 0) | (low ? 0x01 : 0)));
  }
}

std::string ToHex(std::span<const uint8_t> bytes) {
  return util::HexText(bytes);
}

}  // namespace ravodur::frame::e1
