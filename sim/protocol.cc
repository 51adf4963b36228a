#include "sim/protocol.h"

namespace ravodur::sim {

namespace {

// Request layout: subheader, PC No., timer (2), head (4), device code (2),
// points (1, 0 means 256), 00, then the data of a write.
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kOwnStation = 0xFF;
// The abnormal code a PLC sends after end code 5B for a PC No. it is not.
constexpr uint8_t kAbnormalStation = 0x10;

uint32_t Le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

class Reply {
 public:
  explicit Reply(uint8_t command) : bytes_{static_cast<uint8_t>(command + 0x80), end_code::kOk} {}
  std::vector<uint8_t> Fail(uint8_t code) {
    bytes_.resize(2);
    bytes_[1] = code;
    return bytes_;
  }
  void Push(uint8_t b) { bytes_.push_back(b); }
  std::vector<uint8_t> Done() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

Profile DefaultProfile() {
  return Profile{"default", 256, 256, 256, 256};
}

Profile SmallProfile() {
  return Profile{"small", 64, 160, 32, 10};
}

bool FindProfile(const std::string& name, Profile& out) {
  for (const Profile& p : {DefaultProfile(), SmallProfile()}) {
    if (p.name == name) {
      out = p;
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> HandleRequest(const uint8_t* request, size_t size, DeviceMemory& memory,
                                   const Profile& profile) {
  if (size == 0) return {};
  const uint8_t cmd = request[0];
  Reply reply(cmd);
  if (size < kHeaderSize) return reply.Fail(end_code::kBadPoints);
  if (cmd > command::kWordWrite) return reply.Fail(end_code::kBadCommand);
  if (request[1] != kOwnStation) {
    std::vector<uint8_t> out = reply.Fail(end_code::kAbnormal);
    out.push_back(kAbnormalStation);
    out.push_back(0x00);
    return out;
  }
  const uint16_t code = static_cast<uint16_t>(request[8] | (request[9] << 8));
  const Device* device = FindDevice(code);
  if (device == nullptr) return reply.Fail(end_code::kBadDevice);

  const uint32_t head = Le32(request + 4);
  const uint32_t points = request[10] == 0 ? 256 : request[10];
  const bool bit_units = cmd == command::kBitRead || cmd == command::kBitWrite;
  const int limit = cmd == command::kBitRead    ? profile.bit_read
                    : cmd == command::kBitWrite ? profile.bit_write
                    : cmd == command::kWordRead ? profile.word_read
                                                : profile.word_write;
  if (points > static_cast<uint32_t>(limit)) return reply.Fail(end_code::kBadPoints);

  // Word access to a bit device covers 16 points a word from a head on a
  // 16-point boundary.
  const uint32_t span = !bit_units && device->is_bit ? points * 16 : points;
  if (bit_units && !device->is_bit) return reply.Fail(end_code::kBadRange);
  if (!bit_units && device->is_bit && head % 16 != 0) return reply.Fail(end_code::kBadRange);
  if (head >= DeviceMemory::kPoints || span > DeviceMemory::kPoints - head)
    return reply.Fail(end_code::kBadRange);

  const uint8_t* data = request + kHeaderSize;
  const size_t data_size = size - kHeaderSize;
  const size_t expected = cmd == command::kBitWrite    ? (points + 1) / 2
                          : cmd == command::kWordWrite ? points * 2
                                                       : 0;
  if (data_size != expected) return reply.Fail(end_code::kBadPoints);

  switch (cmd) {
    case command::kBitRead:
      // Two points a byte, the first in the high half; an odd count is
      // padded with an off point.
      for (uint32_t i = 0; i < points; i += 2) {
        const uint8_t high = memory.Bit(*device, head + i);
        const uint8_t low = i + 1 < points ? memory.Bit(*device, head + i + 1) : 0;
        reply.Push(static_cast<uint8_t>(high << 4 | low));
      }
      break;
    case command::kBitWrite:
      for (uint32_t i = 0; i < points; ++i) {
        const uint8_t byte = data[i / 2];
        memory.SetBit(*device, head + i, ((i % 2 == 0) ? byte >> 4 : byte & 0x0F) != 0);
      }
      break;
    case command::kWordRead:
      for (uint32_t i = 0; i < points; ++i) {
        uint16_t v = 0;
        if (device->is_bit) {
          for (uint32_t b = 0; b < 16; ++b)
            v = static_cast<uint16_t>(v | memory.Bit(*device, head + 16 * i + b) << b);
        } else {
          v = memory.Word(*device, head + i);
        }
        reply.Push(static_cast<uint8_t>(v & 0xFF));
        reply.Push(static_cast<uint8_t>(v >> 8));
      }
      break;
    case command::kWordWrite:
      for (uint32_t i = 0; i < points; ++i) {
        const uint16_t v = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
        if (device->is_bit) {
          for (uint32_t b = 0; b < 16; ++b) memory.SetBit(*device, head + 16 * i + b, (v >> b) & 1);
        } else {
          memory.SetWord(*device, head + i, v);
        }
      }
      break;
  }
  return reply.Done();
}

}  // namespace ravodur::sim
