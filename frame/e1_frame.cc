/*
 * Writes the 1E request header through a FieldWriter in the writer's code. Reads binary replies
 * through a ByteReader, whose reads give nothing once the data ends. ReadReply splits off the
 * reply code and end code, and ReadWords turns the rest into words.
 */
#include "frame/e1_frame.h"

#include "frame/reader.h"
#include "util/hex.h"

namespace ravodur::frame::e1 {

void AppendDevice(FieldWriter& w, uint32_t head, uint16_t device_code) {
  if (w.code() == Code::kAscii) {
    w.U16(device_code);
    w.U32(head);
  } else {
    w.U32(head);
    w.U16(device_code);
  }
}

void AppendHeader(FieldWriter& w, const Header& h) {
  w.U8(h.code);
  w.U8(h.pc);
  w.U16(h.timer);
  AppendDevice(w, h.head, h.device_code);
  w.U8(h.count);
  w.U8(0x00);
}

Reply ReadReply(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  Reply reply;
  reply.code = in.U8();
  // The end code is read only after a reply code, so an empty reply leaves both fields absent.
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

std::string ToHex(std::span<const uint8_t> bytes) {
  return util::HexText(bytes);
}

}  // namespace ravodur::frame::e1
