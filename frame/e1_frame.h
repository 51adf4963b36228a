// The A-compatible 1E frame in binary code, on bytes: the 12-byte request
// header and the layouts of a reply. Pure functions; a reply is read only
// through a bounds-checked reader.
#ifndef RAVODUR_FRAME_E1_FRAME_H_
#define RAVODUR_FRAME_E1_FRAME_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Appends the 12 header bytes, multi-byte fields little-endian, then the
// fixed 00.
void AppendHeader(std::vector<uint8_t>& out, const Header& header);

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
// Bit data: one point per 4 bits, the first point in the high half of each
// byte; a point is on when its half is non-zero. Gives 2 points per byte.
std::vector<uint8_t> ReadBits(std::span<const uint8_t> data);
// Appends bit points, two to a byte, first in the high half; an odd count is
// padded with an off point.
void AppendBits(std::vector<uint8_t>& out, const std::vector<bool>& points);

// Upper-case hex text of bytes, two digits per byte: how requests and replies
// are shown (TxStr, RxStr, traces).
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace ravodur::frame::e1

#endif  // RAVODUR_FRAME_E1_FRAME_H_
