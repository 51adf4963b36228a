// The A-compatible 1E frame: the one writer of its request header, in either
// code, for the control and the client, and the layouts of a binary reply
// as the control reads them. Pure functions; a reply is read only through a
// bounds-checked reader.
#ifndef RAVODUR_FRAME_E1_FRAME_H_
#define RAVODUR_FRAME_E1_FRAME_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/mc_fields.h"

namespace ravodur::frame::e1 {

// Request codes (the subheader); a reply carries the request code + 80 hex.
inline constexpr uint8_t kBitRead = 0x00;
inline constexpr uint8_t kWordRead = 0x01;
inline constexpr uint8_t kBitWrite = 0x02;
inline constexpr uint8_t kWordWrite = 0x03;
constexpr uint8_t ReplyCode(uint8_t request_code) {
  return static_cast<uint8_t>(request_code + 0x80);
}

// The PC No. of the station itself.
inline constexpr uint8_t kOwnStation = 0xFF;
// End code 00 is success; after 5B an abnormal code and 00 follow.
inline constexpr uint8_t kEndOk = 0x00;
inline constexpr uint8_t kEndAbnormal = 0x5B;
// The count byte 00 announces 256 points.
inline constexpr int kMaxPoints = 256;
inline constexpr size_t kHeaderSize = 12;

struct Header {
  uint8_t code = kWordRead;
  uint8_t pc = kOwnStation;
  uint16_t timer = 0;  // monitoring timer, 250 ms ticks; 0 waits without limit
  uint32_t head = 0;
  uint16_t device_code = 0;  // D: 4420, sent 20 44
  uint8_t count = 0;         // points; 00 means 256
};

// Appends the header of a batch request in the writer's code, then the
// fixed 00: in binary the 12 bytes subheader, PC No., timer, head, device
// code, count, multi-byte fields little-endian; in ASCII the device code
// comes before the head (AppendDevice).
void AppendHeader(FieldWriter& w, const Header& header);

// A device field: head and device code (binary), device code and head
// (ASCII).
void AppendDevice(FieldWriter& w, uint32_t head, uint16_t device_code);

// A reply as far as it goes: the reply code, the end code, and what follows
// the end code (the data of a successful read; the abnormal code and 00
// after 5B). A field the reply stops before is absent.
struct Reply {
  std::optional<uint8_t> code;
  std::optional<uint8_t> end_code;
  std::span<const uint8_t> rest;
};
Reply ReadReply(std::span<const uint8_t> bytes);

// Word data: little-endian 16-bit words; a trailing odd byte is no word.
std::vector<int16_t> ReadWords(std::span<const uint8_t> data);
// Bit data: see frame/bit_points.h (ReadPointsLeniently, AppendPoints).

// Upper-case hex text of bytes, two digits per byte: how requests and replies
// are shown (TxStr, RxStr, traces).
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace ravodur::frame::e1

#endif  // RAVODUR_FRAME_E1_FRAME_H_
