// The A-compatible 1E frame. Binary code: subheader, PC No., monitoring
// timer (2), then the command's fields. ASCII code sends every field as hex
// text, and a device as its code (4 characters) before its head (8); bit
// data is one character a point, an odd count padded with a 0.
#include <string_view>
#include <utility>

#include "sim/frames.h"

namespace ravodur::sim {

namespace {

constexpr uint8_t kOwnStation = 0xFF;
// The abnormal code a PLC sends after end code 5B for a PC No. it is not.
constexpr uint8_t kAbnormalStation = 0x10;

// Bytes of a command's fixed part in binary code (ASCII doubles them).
// Commands it does not know are measured as a batch request, so that a
// short request is a short request whatever its subheader.
size_t HeaderBytes(uint32_t cmd) {
  switch (cmd) {
    case command::kRandomBitWrite:
    case command::kRandomWordWrite:
      return 6;  // subheader, PC No., timer (2), points, 00
    case command::kRemoteRun:
    case command::kRemoteStop:
    case command::kModel:
      return 4;
    case command::kLoopback:
      return 5;  // ... the count of characters
    default:
      return 12;  // ... head (4), device code (2), points, 00
  }
}

bool Known(uint32_t cmd) {
  return cmd <= command::kRandomWordWrite || cmd == command::kRemoteRun ||
         cmd == command::kRemoteStop || cmd == command::kModel || cmd == command::kLoopback;
}

// Bytes of an entry of a random write, in binary code.
constexpr size_t kBitEntryBytes = 7;   // head (4), device code (2), 00 or 01
constexpr size_t kWordEntryBytes = 8;  // head (4), device code (2), word (2)

struct DeviceField {
  uint32_t head;
  const Device* device;
};

DeviceField ReadDevice(FieldReader& in) {
  DeviceField f{};
  uint32_t code = 0;
  if (in.code() == Code::kBinary) {
    f.head = in.Number(4);
    code = in.Number(2);
  } else {
    code = in.Number(2);
    f.head = in.Number(4);
  }
  f.device = FindDevice(static_cast<uint16_t>(code));
  return f;
}

// The frame reaches the contacts of timers and counters in bit units only.
bool BitUnitsOnly(const Device& d) {
  const std::string_view name = d.name;
  return name == "TS" || name == "CS";
}

// A field that could not be read: ASCII text that is not hex, or a
// request that ends before its fields do.
uint8_t FieldFault(const FieldReader& in) {
  return in.fault() == FieldReader::Fault::kText ? end_code::kNotConvertible : end_code::kBadPoints;
}

bool InRange(const DeviceMemory& memory, const Device& d, uint32_t head, uint32_t span) {
  const uint32_t points = memory.Points(d);
  return head < points && span <= points - head;
}

class Handler {
 public:
  Handler(Code code, PlcRef plc) : code_(code), plc_(plc), out_(code) {}

  std::vector<uint8_t> Answer(const uint8_t* request, size_t size) {
    FieldReader in(request, size, code_);
    const uint32_t cmd = in.Number(1);
    if (!in.ok()) return {};
    out_.Number(1, (cmd + 0x80) & 0xFF);
    if (size < Width(code_, HeaderBytes(cmd))) return Fail(end_code::kBadPoints);
    if (!Known(cmd)) return Fail(end_code::kBadCommand);
    const uint32_t station = in.Number(1);
    in.Number(2);  // the monitoring timer: every reply is immediate
    if (!in.ok()) return Fail(FieldFault(in));
    if (station != kOwnStation) {
      out_.Number(1, end_code::kAbnormal);
      out_.Number(1, kAbnormalStation);
      out_.Number(1, 0x00);
      return std::move(out_.bytes());
    }
    uint8_t end = end_code::kOk;
    switch (cmd) {
      case command::kRandomBitWrite:
      case command::kRandomWordWrite:
        end = RandomWrite(in, cmd == command::kRandomBitWrite);
        break;
      case command::kRemoteRun:
      case command::kRemoteStop:
        if (in.left() != 0) return Fail(end_code::kBadPoints);
        plc_.run = cmd == command::kRemoteRun ? RunState::kRun : RunState::kStop;
        break;
      case command::kModel:
        if (in.left() != 0) return Fail(end_code::kBadPoints);
        break;
      case command::kLoopback: {
        // The count (1 to 254), then the characters 0-9, A-F as they are.
        const uint32_t count = in.Number(1);
        if (!in.ok()) return Fail(FieldFault(in));
        if (count == 0 || count > 254 || in.left() != count) return Fail(end_code::kBadPoints);
        echo_ = in.Raw(count);
        for (char c : echo_)
          if (HexValue(static_cast<uint8_t>(c)) < 0) return Fail(end_code::kNotConvertible);
        break;
      }
      default:
        end = Batch(in, static_cast<uint8_t>(cmd));
        break;
    }
    if (end != end_code::kOk) return Fail(end);
    out_.Number(1, end_code::kOk);
    if (cmd == command::kModel) out_.Number(2, kModelCode);
    if (cmd == command::kLoopback) {
      out_.Number(1, static_cast<uint32_t>(echo_.size()));
      out_.Raw(echo_);
    }
    if (cmd == command::kBitRead) {
      // Two points a byte, the first in the high half; an odd count is
      // padded with an off point.
      for (size_t i = 0; i < data_.size(); i += 2) {
        const uint32_t low = i + 1 < data_.size() ? data_[i + 1] : 0;
        out_.Number(1, data_[i] << 4 | low);
      }
    } else if (cmd == command::kWordRead) {
      for (uint16_t w : data_) out_.Number(2, w);
    }
    return std::move(out_.bytes());
  }

 private:
  std::vector<uint8_t> Fail(uint8_t end) {
    out_.bytes().resize(Width(code_, 1));
    out_.Number(1, end);
    return std::move(out_.bytes());
  }

  uint8_t Batch(FieldReader& in, uint8_t cmd) {
    const DeviceField f = ReadDevice(in);
    const uint32_t count = in.Number(1);
    in.Number(1);  // 00
    if (!in.ok()) return FieldFault(in);
    if (f.device == nullptr) return end_code::kBadDevice;
    const Device& d = *f.device;
    const uint32_t points = count == 0 ? 256 : count;
    const bool bit_units = cmd == command::kBitRead || cmd == command::kBitWrite;
    const int limit = cmd == command::kBitRead    ? plc_.profile.bit_read
                      : cmd == command::kBitWrite ? plc_.profile.bit_write
                      : cmd == command::kWordRead ? plc_.profile.word_read
                                                  : plc_.profile.word_write;
    if (points > static_cast<uint32_t>(limit)) return end_code::kBadPoints;
    // Word access to a bit device covers 16 points a word from a head on a
    // 16-point boundary.
    const uint32_t span = !bit_units && d.is_bit ? points * 16 : points;
    if (bit_units && !d.is_bit) return end_code::kBadRange;
    if (!bit_units && BitUnitsOnly(d)) return end_code::kBadRange;
    if (!bit_units && d.is_bit && f.head % 16 != 0) return end_code::kBadRange;
    if (!InRange(plc_.memory, d, f.head, span)) return end_code::kBadRange;
    const size_t expected = cmd == command::kBitWrite    ? (points + 1) / 2
                            : cmd == command::kWordWrite ? points * 2
                                                         : 0;
    if (in.left() != Width(code_, expected)) return end_code::kBadPoints;
    const uint32_t step = d.is_bit ? 16 : 1;  // points a word covers

    switch (cmd) {
      case command::kBitRead:
        for (uint32_t i = 0; i < points; ++i) data_.push_back(plc_.memory.Bit(d, f.head + i));
        break;
      case command::kWordRead:
        for (uint32_t i = 0; i < points; ++i)
          data_.push_back(GetWord(plc_.memory, d, f.head + step * i));
        break;
      case command::kBitWrite:
        // A nibble a point, 0 or 1, an odd count padded with a 0 nibble.
        for (uint32_t i = 0; i < points; i += 2) {
          const uint32_t byte = in.Number(1);
          if (!in.ok()) return FieldFault(in);
          const uint32_t low = byte & 0x0F;
          if (byte >> 4 > 1 || low > 1 || (i + 1 == points && low != 0))
            return end_code::kBadPoints;
          data_.push_back(static_cast<uint16_t>(byte >> 4));
          if (i + 1 < points) data_.push_back(static_cast<uint16_t>(low));
        }
        for (uint32_t i = 0; i < points; ++i) plc_.memory.SetBit(d, f.head + i, data_[i] != 0);
        data_.clear();
        break;
      case command::kWordWrite:
        for (uint32_t i = 0; i < points; ++i) data_.push_back(static_cast<uint16_t>(in.Number(2)));
        if (!in.ok()) return FieldFault(in);
        for (uint32_t i = 0; i < points; ++i) SetWord(plc_.memory, d, f.head + step * i, data_[i]);
        data_.clear();
        break;
    }
    return end_code::kOk;
  }

  // Every entry is checked before any is written.
  uint8_t RandomWrite(FieldReader& in, bool bits) {
    const uint32_t count = in.Number(1);
    in.Number(1);  // 00
    if (!in.ok()) return FieldFault(in);
    const uint32_t points = count == 0 ? 256 : count;
    const int limit = bits ? plc_.profile.bit_write : plc_.profile.word_write;
    if (points > static_cast<uint32_t>(limit)) return end_code::kBadPoints;
    if (in.left() != Width(code_, points * (bits ? kBitEntryBytes : kWordEntryBytes)))
      return end_code::kBadPoints;
    std::vector<std::pair<DeviceField, uint32_t>> entries;
    for (uint32_t i = 0; i < points; ++i) {
      const DeviceField f = ReadDevice(in);
      const uint32_t value = in.Number(bits ? 1 : 2);
      if (!in.ok()) return FieldFault(in);
      if (f.device == nullptr) return end_code::kBadDevice;
      const Device& d = *f.device;
      if (bits) {
        if (!d.is_bit) return end_code::kBadRange;
        if (value > 1) return end_code::kBadPoints;
      } else if (BitUnitsOnly(d) || (d.is_bit && f.head % 16 != 0)) {
        return end_code::kBadRange;
      }
      if (!InRange(plc_.memory, d, f.head, !bits && d.is_bit ? 16 : 1)) return end_code::kBadRange;
      entries.emplace_back(f, value);
    }
    for (const auto& [f, value] : entries) {
      if (bits) {
        plc_.memory.SetBit(*f.device, f.head, value != 0);
      } else {
        SetWord(plc_.memory, *f.device, f.head, static_cast<uint16_t>(value));
      }
    }
    return end_code::kOk;
  }

  Code code_;
  PlcRef plc_;
  FieldWriter out_;
  std::vector<uint16_t> data_;  // points or words read, before they are encoded
  std::string_view echo_;       // a loopback test's characters
};

}  // namespace

std::vector<uint8_t> Handle1E(Code code, const uint8_t* request, size_t size, PlcRef plc,
                              int forced_end_code) {
  std::vector<uint8_t> reply = Handler(code, plc).Answer(request, size);
  if (reply.empty() || forced_end_code < 0) return reply;
  FieldWriter out(code);
  out.Raw({reinterpret_cast<const char*>(reply.data()), Width(code, 1)});
  out.Number(1, static_cast<uint32_t>(forced_end_code) & 0xFF);
  return std::move(out.bytes());
}

StreamCut CutRequest1E(Code code, const uint8_t* bytes, size_t size) {
  FieldReader in(bytes, size, code);
  const uint32_t cmd = in.Number(1);
  if (in.fault() == FieldReader::Fault::kText) return {0, true};  // no reply code to answer with
  if (!in.ok()) return {};
  // A request whose length cannot be told is answered once its fixed part
  // has come (an unknown command is measured as a batch request), with the
  // end code that refuses it; nothing after it can be framed.
  const size_t fixed = Width(code, HeaderBytes(cmd));
  const StreamCut refuse = {size < fixed ? 0 : fixed, size >= fixed};
  if (!Known(cmd)) return refuse;
  if (cmd == command::kLoopback) {
    // The characters travel as they are in either code.
    const size_t fixed_part = Width(code, 5);
    if (size < fixed_part) return {};
    FieldReader count(bytes + Width(code, 4), Width(code, 1), code);
    const uint32_t n = count.Number(1);
    if (!count.ok()) return refuse;
    return {fixed_part + n, false};
  }
  // The count byte is at offset 10 of a batch request, 4 of a random write.
  const size_t count_at = cmd <= command::kWordWrite ? 10 : 4;
  uint32_t points = 0;
  if (cmd <= command::kRandomWordWrite && cmd != command::kBitRead && cmd != command::kWordRead) {
    if (size < Width(code, count_at + 1)) return {};
    FieldReader count(bytes + Width(code, count_at), Width(code, 1), code);
    points = count.Number(1);
    if (!count.ok()) return refuse;
    if (points == 0) points = 256;
  }
  size_t total = 0;
  switch (cmd) {
    case command::kBitRead:
    case command::kWordRead:
      total = 12;
      break;
    case command::kBitWrite:
      total = 12 + (points + 1) / 2;
      break;
    case command::kWordWrite:
      total = 12 + 2 * points;
      break;
    case command::kRandomBitWrite:
      total = 6 + kBitEntryBytes * points;
      break;
    case command::kRandomWordWrite:
      total = 6 + kWordEntryBytes * points;
      break;
    default:  // remote RUN, STOP, CPU model
      total = 4;
      break;
  }
  return {Width(code, total), false};
}

}  // namespace ravodur::sim
