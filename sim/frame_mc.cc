// The 3E and 4E frames. A 3E request: subheader 50 00, network No., PC No.,
// I/O No. (2), station No., request data length (2: the bytes from the
// monitoring timer on), monitoring timer (2), command (2), subcommand (2),
// then the command's data. A 4E request starts 54 00, serial No. (2), 00 00,
// then goes on as a 3E one from the network No. Replies start D0 00 / D4 00
// and carry the response data length, the end code and then the data, or
// after an error the network, PC, I/O and station No., command and
// subcommand of the request.
//
// ASCII code sends each field as hex text and a device as its code (two
// characters, "D*", "ZR") before its head (six digits in the device's
// base); bit data there is one character a point.
#include <algorithm>
#include <string_view>
#include <utility>

#include "sim/frames.h"

namespace ravodur::sim {

namespace {

namespace ec = mc_end_code;

// The longest request data (from the monitoring timer on) any command
// carries: a batch write of 7,168 bit points, after the timer, command,
// subcommand, device and points (12 bytes; the iQ-R form 14).
size_t LongestRequestData(Code code, Series series) {
  // 14 in the iQ-R form, whose device field is two bytes longer.
  const size_t fields = series == Series::kIQR ? 14 : 12;
  return Width(code, fields) + (code == Code::kBinary ? 7168 / 2 : 7168);
}

// The timer, command and subcommand after the length field: the least a
// refusal needs to carry the command and subcommand it refuses.
size_t CommandFields(Code code) {
  return Width(code, 6);
}

struct Header {
  uint32_t serial = 0;
  uint32_t network = 0, pc = 0, io = 0, station = 0;
  uint32_t length = 0;
  size_t size = 0;  // bytes or characters up to the monitoring timer
};

// kBadLength: the route fields are there to answer, but the length field
// is not hex.
enum class HeaderRead { kOk, kShort, kNotARequest, kBadLength };

std::string_view Subheader(Frame frame, Code code, bool reply) {
  if (code == Code::kBinary) {
    if (frame == Frame::k4E)
      return reply ? std::string_view("\xD4\x00", 2) : std::string_view("\x54\x00", 2);
    return reply ? std::string_view("\xD0\x00", 2) : std::string_view("\x50\x00", 2);
  }
  if (frame == Frame::k4E) return reply ? "D400" : "5400";
  return reply ? "D000" : "5000";
}

HeaderRead ReadHeader(Frame frame, Code code, const uint8_t* bytes, size_t size, Header& h) {
  FieldReader in(bytes, size, code);
  const std::string_view want = Subheader(frame, code, false);
  const std::string_view got = in.Raw(std::min(size, want.size()));
  if (got != want.substr(0, got.size())) return HeaderRead::kNotARequest;
  if (got.size() < want.size()) return HeaderRead::kShort;
  if (frame == Frame::k4E) {
    h.serial = in.Number(2);
    const uint32_t fixed = in.Number(2);
    if (in.fault() == FieldReader::Fault::kText || (in.ok() && fixed != 0))
      return HeaderRead::kNotARequest;
  }
  h.network = in.Number(1);
  h.pc = in.Number(1);
  h.io = in.Number(2);
  h.station = in.Number(1);
  if (in.fault() == FieldReader::Fault::kShort) return HeaderRead::kShort;
  if (!in.ok()) return HeaderRead::kNotARequest;
  h.length = in.Number(2);
  if (in.fault() == FieldReader::Fault::kShort) return HeaderRead::kShort;
  h.size = size - in.left();
  return in.ok() ? HeaderRead::kOk : HeaderRead::kBadLength;
}

struct DeviceField {
  const Device* device = nullptr;
  uint32_t head = 0;
};

// Q/L binary: head (3), code (1). Q/L ASCII: code (2 characters), head (6
// digits in the device's base, X and Y in octal on a CPU that numbers them
// so). iQ-R binary: head (4), code (2); iQ-R ASCII: code (4 characters),
// head (8 digits).
DeviceField ReadDevice(FieldReader& in, bool octal_xy, bool iqr) {
  DeviceField f;
  if (in.code() == Code::kBinary) {
    f.head = in.Number(iqr ? 4 : 3);
    f.device = iqr ? FindIqrDevice(static_cast<uint16_t>(in.Number(2)))
                   : FindMcDevice(static_cast<uint8_t>(in.Number(1)));
    return f;
  }
  const size_t digits = iqr ? 8 : 6;
  f.device = iqr ? FindAsciiIqrDevice(in.Raw(4)) : FindAsciiDevice(in.Raw(2));
  if (f.device != nullptr && !iqr && f.device->mc_code == 0) f.device = nullptr;
  if (f.device == nullptr) {
    in.Skip(digits);
  } else {
    const std::string_view name = f.device->name;
    const bool octal = octal_xy && (name == "X" || name == "Y");
    f.head = octal           ? in.Digits(digits, 8)
             : f.device->hex ? in.Number(digits / 2)
                             : in.Digits(digits, 10);
  }
  return f;
}

size_t DeviceWidth(Code code, bool iqr) {
  return Width(code, iqr ? 6 : 4);
}

// The iQ-R form's subcommands of the device access commands: the Q/L
// form's plus 2.
constexpr uint32_t kIqrForm = 2;

// The long timers' contacts and coils: iQ-R CPUs answer this to them in
// batch and multi-block access and as word entries of random read.
constexpr uint16_t kNotThisCommand = 0x4031;

bool IsTimerStatusBit(const Device* d) {
  if (d == nullptr) return false;
  const std::string_view n = d->name;
  return n == "LTS" || n == "LTC" || n == "LSTS" || n == "LSTC";
}

// A long timer's batch read gives 4 words a timer: the current value (2),
// the status word (bit 0 the coil, bit 1 the contact), a reserved word.
constexpr uint32_t kLongTimerWords = 4;

class Handler {
 public:
  Handler(Code code, PlcRef plc)
      : code_(code),
        plc_(plc),
        iqr_(plc.extras != nullptr && plc.extras->series == Series::kIQR),
        data_(code) {}

  // The end code; the reply's data are in data().
  uint16_t Answer(FieldReader& in, uint32_t command, uint32_t subcommand) {
    namespace mc = mc_command;
    const bool password_command = command == mc::kUnlock || command == mc::kLock;
    if (!password_command && !extras().password.empty() && !plc_.session->unlocked)
      return ec::kLocked;
    // A Q/L CPU lacks the iQ-R form's subcommands; an iQ-R CPU takes both
    // forms, each request's device fields in the form its subcommand names.
    uint32_t unit = subcommand;
    switch (command) {
      case mc::kBatchRead:
      case mc::kBatchWrite:
      case mc::kRandomRead:
      case mc::kRandomWrite:
      case mc::kBlockRead:
      case mc::kMonitorRegister:
        wide_ = subcommand >= kIqrForm;
        if (wide_ && !iqr_) return ec::kUnsupported;
        unit = wide_ ? subcommand - kIqrForm : subcommand;
        break;
      default:
        break;
    }
    switch (command) {
      case mc::kBatchRead:
      case mc::kBatchWrite:
        if (unit > 1) return ec::kUnsupported;
        return Batch(in, command == mc::kBatchWrite, unit == 1);
      case mc::kRandomRead:
        if (unit != 0) return ec::kUnsupported;
        return RandomRead(in, false);
      case mc::kRandomWrite:
        if (unit > 1) return ec::kUnsupported;
        return unit == 0 ? RandomWriteWords(in) : RandomWriteBits(in);
      case mc::kBlockRead:
        if (unit != 0) return ec::kUnsupported;
        return BlockRead(in);
      case mc::kMonitorRegister:
        if (unit != 0) return ec::kUnsupported;
        return RandomRead(in, true);
      case mc::kMonitor:
        if (subcommand != 0) return ec::kUnsupported;
        if (in.left() != 0) return ec::kDataLength;
        return Monitor();
      case mc::kBufferRead:
      case mc::kBufferWrite:
        if (subcommand != 0) return ec::kUnsupported;
        return Buffer(in, command == mc::kBufferWrite);
      case mc::kLoopback:
        if (subcommand != 0) return ec::kUnsupported;
        return Loopback(in);
      case mc::kErrorClear:
        if (subcommand != 0) return ec::kUnsupported;
        return in.left() == 0 ? ec::kOk : ec::kDataLength;
      case mc::kUnlock:
      case mc::kLock:
        if (subcommand != 0) return ec::kUnsupported;
        return Password(in, command == mc::kUnlock);
      case mc::kRemoteRun:
      case mc::kRemoteStop:
      case mc::kRemotePause:
      case mc::kRemoteReset:
        if (subcommand != 0) return ec::kUnsupported;
        return Remote(in, command);
      case mc::kModel:
        if (subcommand != 0) return ec::kUnsupported;
        if (in.left() != 0) return ec::kDataLength;
        data_.Raw(kModelName);
        data_.Number(2, kModelCode);
        return ec::kOk;
      default:
        return ec::kUnsupported;
    }
  }

  std::vector<uint8_t>& data() { return data_.bytes(); }

 private:
  static uint16_t FieldFault(const FieldReader& in) {
    return in.fault() == FieldReader::Fault::kText ? ec::kNotConvertible : ec::kDataLength;
  }

  // The device, the unit and the range of an access of span points (16 a
  // word on a bit device) from f.head: 0 or the end code that refuses it.
  uint16_t Check(const DeviceField& f, bool word_units, uint32_t span, bool dword = false) const {
    if (f.device == nullptr || plc_.memory.Points(*f.device) == 0) return ec::kDevice;
    // A 32-bit current value is reached only as a double word.
    if (f.device->dword && !dword) return ec::kDevice;
    if (f.device->dword) return f.head < plc_.memory.Points(*f.device) ? ec::kOk : ec::kRange;
    if (!word_units && !f.device->is_bit) return ec::kDevice;
    if (word_units && f.device->is_bit && f.head % 16 != 0) return ec::kContent;
    const uint32_t points = plc_.memory.Points(*f.device);
    if (f.head >= points || span > points - f.head) return ec::kRange;
    return ec::kOk;
  }

  static uint32_t Span(const Device& d, uint32_t words) { return d.is_bit ? 16 * words : words; }

  // A word, or two words as a double word (the low word first).
  uint32_t Get(const DeviceField& f, int words) const {
    uint32_t v = GetWord(plc_.memory, *f.device, f.head);
    if (words == 2)
      v |= uint32_t{GetWord(plc_.memory, *f.device, f.head + Span(*f.device, 1))} << 16;
    return v;
  }
  void Set(const DeviceField& f, int words, uint32_t v) {
    SetWord(plc_.memory, *f.device, f.head, static_cast<uint16_t>(v));
    if (words == 2)
      SetWord(plc_.memory, *f.device, f.head + Span(*f.device, 1), static_cast<uint16_t>(v >> 16));
  }

  uint16_t Batch(FieldReader& in, bool write, bool bit_units) {
    const DeviceField f = ReadField(in);
    const uint32_t points = in.Number(2);
    if (!in.ok()) return FieldFault(in);
    if (f.device == nullptr || plc_.memory.Points(*f.device) == 0) return ec::kDevice;
    const Device& d = *f.device;
    if (IsTimerStatusBit(&d)) return kNotThisCommand;
    if (!write && !bit_units && IsLongTimer(d)) return LongTimers(f, points, in);
    if (bit_units && !d.is_bit) return ec::kDevice;
    if (bit_units && (points == 0 || points > static_cast<uint32_t>(plc_.profile.batch_bits)))
      return ec::kBitPoints;
    if (!bit_units && (points == 0 || points > static_cast<uint32_t>(plc_.profile.batch_words)))
      return ec::kWordPoints;
    if (const uint16_t end = Check(f, !bit_units, bit_units ? points : Span(d, points))) return end;

    // Binary code packs two points a byte (the first in the high half, an
    // odd count padded); ASCII code sends a character a point, unpadded.
    const size_t bit_bytes = code_ == Code::kBinary ? (points + 1) / 2 : points;
    const size_t data_size = !write ? 0 : bit_units ? bit_bytes : Width(code_, 2) * points;
    if (in.left() != data_size) return ec::kDataLength;

    if (!write) {
      if (bit_units) {
        WriteBits(points, [&](uint32_t i) { return plc_.memory.Bit(d, f.head + i); });
      } else {
        for (uint32_t i = 0; i < points; ++i)
          data_.Number(2, GetWord(plc_.memory, d, f.head + Span(d, i)));
      }
      return ec::kOk;
    }
    std::vector<uint16_t> values(points);
    if (bit_units) {
      if (const uint16_t end = ReadBits(in, values)) return end;
      for (uint32_t i = 0; i < points; ++i) plc_.memory.SetBit(d, f.head + i, values[i] != 0);
    } else {
      for (uint16_t& v : values) v = static_cast<uint16_t>(in.Number(2));
      if (!in.ok()) return FieldFault(in);
      for (uint32_t i = 0; i < points; ++i) SetWord(plc_.memory, d, f.head + Span(d, i), values[i]);
    }
    return ec::kOk;
  }

  static bool IsLongTimer(const Device& d) {
    return std::string_view(d.name) == "LTN" || std::string_view(d.name) == "LSTN";
  }

  // The contact or coil device of a long timer's current value device.
  static const Device& StatusDevice(const Device& timer, bool contact) {
    const bool retentive = std::string_view(timer.name) == "LSTN";
    return *FindDevice(retentive ? (contact ? "LSTS" : "LSTC") : (contact ? "LTS" : "LTC"));
  }

  // A batch read of `words` words of LTN or LSTN in the iQ-R form, a whole
  // number of timers.
  uint16_t LongTimers(const DeviceField& f, uint32_t words, const FieldReader& in) {
    if (!wide_) return ec::kDevice;
    if (words == 0 || words > static_cast<uint32_t>(plc_.profile.batch_words))
      return ec::kWordPoints;
    if (words % kLongTimerWords != 0) return ec::kContent;
    const uint32_t timers = words / kLongTimerWords;
    const uint32_t points = plc_.memory.Points(*f.device);
    if (f.head >= points || timers > points - f.head) return ec::kRange;
    if (in.left() != 0) return ec::kDataLength;
    const Device& coil = StatusDevice(*f.device, false);
    const Device& contact = StatusDevice(*f.device, true);
    for (uint32_t t = f.head; t < f.head + timers; ++t) {
      const uint32_t value = plc_.memory.Dword(*f.device, t);
      const uint32_t status =
          uint32_t{plc_.memory.Bit(coil, t)} | uint32_t{plc_.memory.Bit(contact, t)} << 1;
      data_.Number(2, value & 0xFFFF);
      data_.Number(2, value >> 16);
      data_.Number(2, status);
      data_.Number(2, 0);
    }
    return ec::kOk;
  }

  template <typename PointOf>
  void WriteBits(uint32_t points, PointOf point) {
    if (code_ == Code::kAscii) {
      for (uint32_t i = 0; i < points; ++i) data_.Raw(point(i) ? "1" : "0");
      return;
    }
    for (uint32_t i = 0; i < points; i += 2)
      data_.Number(1, uint32_t{point(i)} << 4 | (i + 1 < points ? point(i + 1) : 0));
  }

  // A point is 0 or 1 (binary: a nibble, an odd count padded with a 0
  // nibble; ASCII: a character). A character that is no hex digit cannot be
  // converted (C050); any other value is wrong content (C05C), as a random
  // write's bit value other than 00/01 is.
  uint16_t ReadBits(FieldReader& in, std::vector<uint16_t>& values) {
    const bool ascii = code_ == Code::kAscii;
    const size_t padded = ascii ? values.size() : (values.size() + 1) / 2 * 2;
    const std::string_view data = in.Raw(ascii ? padded : padded / 2);
    for (size_t i = 0; i < padded; ++i) {
      int point = 0;
      if (ascii) {
        point = HexValue(static_cast<uint8_t>(data[i]));
        if (point < 0) return ec::kNotConvertible;
      } else {
        const auto byte = static_cast<uint8_t>(data[i / 2]);
        point = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
      }
      if (point > 1 || (i >= values.size() && point != 0)) return ec::kContent;
      if (i < values.size()) values[i] = static_cast<uint16_t>(point);
    }
    return ec::kOk;
  }

  // n word points then m double-word points.
  // Monitor registration takes the same data and keeps the points instead.
  uint16_t RandomRead(FieldReader& in, bool register_only) {
    const uint32_t n = in.Number(1);
    const uint32_t m = in.Number(1);
    if (!in.ok()) return FieldFault(in);
    if (n + m == 0 || n + m > static_cast<uint32_t>(plc_.profile.random_points))
      return ec::kRandomWordPoints;
    if (in.left() != (n + m) * DeviceWidth(code_, wide_)) return ec::kDataLength;
    std::vector<DeviceField> fields;
    for (uint32_t i = 0; i < n + m; ++i) {
      const DeviceField f = ReadField(in);
      if (!in.ok()) return FieldFault(in);
      if (!register_only && i < n && IsTimerStatusBit(f.device)) return kNotThisCommand;
      const int words = i < n ? 1 : 2;
      if (const uint16_t end = Check(f, true, f.device ? Span(*f.device, words) : 0, i >= n))
        return end;
      fields.push_back(f);
    }
    if (register_only) {
      Session& x = *plc_.session;
      x.monitor_words.clear();
      x.monitor_dwords.clear();
      for (uint32_t i = 0; i < n + m; ++i)
        (i < n ? x.monitor_words : x.monitor_dwords).push_back({fields[i].device, fields[i].head});
      return ec::kOk;
    }
    for (uint32_t i = 0; i < n + m; ++i) Value(fields[i], i >= n);
    return ec::kOk;
  }

  // n words then m double words, each entry followed by its value.
  uint16_t RandomWriteWords(FieldReader& in) {
    const uint32_t n = in.Number(1);
    const uint32_t m = in.Number(1);
    if (!in.ok()) return FieldFault(in);
    if (n + m == 0 || n + m > static_cast<uint32_t>(plc_.profile.random_points))
      return ec::kRandomWordPoints;
    const size_t expected = n * (DeviceWidth(code_, wide_) + Width(code_, 2)) +
                            m * (DeviceWidth(code_, wide_) + Width(code_, 4));
    if (in.left() != expected) return ec::kDataLength;
    std::vector<std::pair<DeviceField, uint32_t>> entries;
    for (uint32_t i = 0; i < n + m; ++i) {
      const int words = i < n ? 1 : 2;
      const DeviceField f = ReadField(in);
      const uint32_t value = in.Number(2 * static_cast<size_t>(words));
      if (!in.ok()) return FieldFault(in);
      if (const uint16_t end = Check(f, true, f.device ? Span(*f.device, words) : 0, i >= n))
        return end;
      entries.emplace_back(f, value);
    }
    for (uint32_t i = 0; i < n + m; ++i) {
      const DeviceField& f = entries[i].first;
      if (f.device->dword) {
        plc_.memory.SetDword(*f.device, f.head, entries[i].second);
      } else {
        Set(f, i < n ? 1 : 2, entries[i].second);
      }
    }
    return ec::kOk;
  }

  // Each entry followed by its on/off: one byte (00/01) in the Q/L form,
  // two (00 00/01 00) in the iQ-R form, which refuses one with C061.
  uint16_t RandomWriteBits(FieldReader& in) {
    const uint32_t count = in.Number(1);
    if (!in.ok()) return FieldFault(in);
    if (count == 0 || count > static_cast<uint32_t>(plc_.profile.random_points))
      return ec::kRandomBitPoints;
    const size_t value_width = wide_ ? 2 : 1;
    if (in.left() != count * (DeviceWidth(code_, wide_) + Width(code_, value_width)))
      return ec::kDataLength;
    std::vector<std::pair<DeviceField, uint32_t>> entries;
    for (uint32_t i = 0; i < count; ++i) {
      const DeviceField f = ReadField(in);
      const uint32_t value = in.Number(value_width);
      if (!in.ok()) return FieldFault(in);
      if (const uint16_t end = Check(f, false, 1)) return end;
      if (value > 1) return ec::kContent;
      entries.emplace_back(f, value);
    }
    for (const auto& [f, value] : entries) plc_.memory.SetBit(*f.device, f.head, value != 0);
    return ec::kOk;
  }

  // n blocks of word devices, then m blocks of bit devices read 16 points a
  // word; each block a device and its number of words.
  uint16_t BlockRead(FieldReader& in) {
    const uint32_t n = in.Number(1);
    const uint32_t m = in.Number(1);
    if (!in.ok()) return FieldFault(in);
    if (n + m == 0 || n + m > static_cast<uint32_t>(plc_.profile.blocks))
      return ec::kRandomWordPoints;
    if (in.left() != (n + m) * (DeviceWidth(code_, wide_) + Width(code_, 2)))
      return ec::kDataLength;
    std::vector<std::pair<DeviceField, uint32_t>> blocks;
    uint32_t total = 0;
    for (uint32_t i = 0; i < n + m; ++i) {
      const DeviceField f = ReadField(in);
      const uint32_t words = in.Number(2);
      if (!in.ok()) return FieldFault(in);
      if (IsTimerStatusBit(f.device)) return kNotThisCommand;
      if (f.device != nullptr && f.device->is_bit != (i >= n)) return ec::kDevice;
      if (words == 0) return ec::kRandomWordPoints;
      if (const uint16_t end = Check(f, true, f.device ? Span(*f.device, words) : 0)) return end;
      total += words;
      blocks.emplace_back(f, words);
    }
    if (total > static_cast<uint32_t>(plc_.profile.batch_words)) return ec::kRandomWordPoints;
    for (const auto& [f, words] : blocks) {
      for (uint32_t i = 0; i < words; ++i)
        data_.Number(2, GetWord(plc_.memory, *f.device, f.head + Span(*f.device, i)));
    }
    return ec::kOk;
  }

  // RUN: mode (0001, or 0003 to force), clear mode (00 to 02), 00. STOP,
  // PAUSE and RESET: 0001 (PAUSE also 0003). A RESET restarts the CPU, which
  // comes back in RUN with its memory kept.
  uint16_t Remote(FieldReader& in, uint32_t command) {
    const uint32_t mode = in.Number(2);
    uint32_t clear = 0;
    if (command == mc_command::kRemoteRun) {
      clear = in.Number(1);
      in.Number(1);
    }
    if (!in.ok()) return FieldFault(in);
    if (in.left() != 0) return ec::kDataLength;
    const bool forcible = command == mc_command::kRemoteRun || command == mc_command::kRemotePause;
    if (!(mode == 1 || (forcible && mode == 3)) || clear > 2) return ec::kContent;
    plc_.run = command == mc_command::kRemoteStop    ? RunState::kStop
               : command == mc_command::kRemotePause ? RunState::kPause
                                                     : RunState::kRun;
    return ec::kOk;
  }

  PlcExtras& extras() {
    static PlcExtras none;  // a PLC without extras: Q/L, no password, no modules
    return plc_.extras != nullptr ? *plc_.extras : none;
  }

  DeviceField ReadField(FieldReader& in) const {
    return ReadDevice(in, plc_.profile.octal_xy, wide_);
  }

  static constexpr uint32_t kMaxBufferBytes = 1920;

  // Module buffer memory: byte address (4), bytes (2), module (2), then
  // for a write the words. A module the PLC lacks cannot be accessed
  // (C05B); an odd address or count, or none, is wrong content (C05C).
  uint16_t Buffer(FieldReader& in, bool write) {
    const uint32_t address = in.Number(4);
    const uint32_t bytes = in.Number(2);
    const auto module = static_cast<uint16_t>(in.Number(2));
    if (!in.ok()) return FieldFault(in);
    if (address % 2 != 0 || bytes % 2 != 0 || bytes == 0 || bytes > kMaxBufferBytes)
      return ec::kContent;
    const auto found = extras().buffers.find(module);
    if (found == extras().buffers.end()) return ec::kDevice;
    std::vector<uint16_t>& memory = found->second;
    const uint32_t first = address / 2, words = bytes / 2;
    if (first >= memory.size() || words > memory.size() - first) return ec::kRange;
    if (in.left() != (write ? Width(code_, 2) * words : 0)) return ec::kDataLength;
    if (!write) {
      for (uint32_t i = 0; i < words; ++i) data_.Number(2, memory[first + i]);
      return ec::kOk;
    }
    std::vector<uint16_t> values(words);
    for (uint16_t& v : values) v = static_cast<uint16_t>(in.Number(2));
    if (!in.ok()) return FieldFault(in);
    std::copy(values.begin(), values.end(), memory.begin() + first);
    return ec::kOk;
  }

  // Count (2), then that many characters 0-9, A-F, echoed after the count.
  uint16_t Loopback(FieldReader& in) {
    const uint32_t count = in.Number(2);
    if (!in.ok()) return FieldFault(in);
    if (count == 0 || count > 960) return ec::kContent;
    if (in.left() != count) return ec::kDataLength;
    const std::string_view text = in.Raw(count);
    for (char c : text)
      if (HexValue(static_cast<uint8_t>(c)) < 0) return ec::kContent;
    data_.Number(2, count);
    data_.Raw(text);
    return ec::kOk;
  }

  // Length (2), then the password's characters as they are. The unlock
  // holds for the session it came on; a lock ends it.
  uint16_t Password(FieldReader& in, bool unlock) {
    const uint32_t length = in.Number(2);
    if (!in.ok()) return FieldFault(in);
    if (in.left() != length) return ec::kDataLength;
    const std::string_view given = in.Raw(length);
    const std::string& password = extras().password;
    if (password.empty()) return ec::kOk;
    if (given != password) return iqr_ ? ec::kIqrWrongPassword : ec::kWrongPassword;
    plc_.session->unlocked = unlock;
    return ec::kOk;
  }

  // The registered points, as a random read of them.
  uint16_t Monitor() {
    const Session& x = *plc_.session;
    if (x.monitor_words.empty() && x.monitor_dwords.empty()) return ec::kContent;
    for (const MonitorPoint& p : x.monitor_words) Value({p.device, p.head}, false);
    for (const MonitorPoint& p : x.monitor_dwords) Value({p.device, p.head}, true);
    return ec::kOk;
  }

  // A random read's value of f: a word, or a double word (a device of
  // 32-bit values gives its point's value, any other two words).
  void Value(const DeviceField& f, bool dword) {
    if (!dword) {
      data_.Number(2, GetWord(plc_.memory, *f.device, f.head));
    } else if (f.device->dword) {
      data_.Number(4, plc_.memory.Dword(*f.device, f.head));
    } else {
      data_.Number(4, Get(f, 2));
    }
  }

  Code code_;
  PlcRef plc_;
  bool iqr_;           // the CPU is of the iQ-R series
  bool wide_ = false;  // the request is in the iQ-R form
  FieldWriter data_;
};

}  // namespace

std::vector<uint8_t> HandleMc(Frame frame, Code code, const uint8_t* request, size_t size,
                              PlcRef plc, int forced_end_code) {
  Header h;
  const HeaderRead read =
      size == 0 ? HeaderRead::kShort : ReadHeader(frame, code, request, size, h);
  if (read != HeaderRead::kOk && read != HeaderRead::kBadLength) return {};
  // The timer, command and subcommand are read each at its place, so that
  // one that is not hex leaves the others to echo.
  FieldReader in(request + h.size, size - h.size, code);
  bool not_hex = false;
  const auto field = [&] {
    FieldReader one = in;
    const uint32_t value = one.Number(2);
    not_hex = not_hex || one.fault() == FieldReader::Fault::kText;
    in.Skip(Width(code, 2));
    return value;
  };
  field();  // the monitoring timer: every reply is immediate
  const uint32_t command = field();
  const uint32_t subcommand = field();
  Handler handler(code, plc);
  uint16_t end = ec::kOk;
  if (read == HeaderRead::kBadLength) {
    end = ec::kNotConvertible;
  } else if (h.length != size - h.size || !in.ok()) {
    end = ec::kLength;
  } else if (not_hex) {
    end = ec::kNotConvertible;
  } else {
    end = handler.Answer(in, command, subcommand);
  }
  if (forced_end_code >= 0) end = static_cast<uint16_t>(forced_end_code);

  FieldWriter out(code);
  out.Raw(Subheader(frame, code, true));
  if (frame == Frame::k4E) {
    out.Number(2, h.serial);
    out.Number(2, 0);
  }
  const auto route = [&] {
    out.Number(1, h.network);
    out.Number(1, h.pc);
    out.Number(2, h.io);
    out.Number(1, h.station);
  };
  route();
  const size_t length_at = out.size();
  out.Number(2, 0);
  out.Number(2, end);
  if (end == ec::kOk) {
    if (forced_end_code < 0) {
      const std::vector<uint8_t>& data = handler.data();
      out.bytes().insert(out.bytes().end(), data.begin(), data.end());
    }
  } else {
    route();
    out.Number(2, command);
    out.Number(2, subcommand);
  }
  out.NumberAt(length_at, 2, static_cast<uint32_t>(out.size() - length_at - Width(code, 2)));
  return std::move(out.bytes());
}

bool IsMonitorRegistration(Frame frame, Code code, const uint8_t* request, size_t size) {
  if (frame == Frame::k1E) return false;
  Header h;
  if (ReadHeader(frame, code, request, size, h) != HeaderRead::kOk) return false;
  FieldReader in(request + h.size, size - h.size, code);
  in.Number(2);  // the monitoring timer
  const uint32_t command = in.Number(2);
  return in.ok() && command == mc_command::kMonitorRegister;
}

std::vector<uint8_t> MaskSecrets(Frame frame, Code code, const uint8_t* request, size_t size) {
  std::vector<uint8_t> out(request, request + size);
  if (frame == Frame::k1E) return out;
  Header h;
  if (ReadHeader(frame, code, request, size, h) != HeaderRead::kOk) return out;
  FieldReader in(request + h.size, size - h.size, code);
  in.Number(2);  // the monitoring timer
  const uint32_t command = in.Number(2);
  if (!in.ok() || (command != mc_command::kUnlock && command != mc_command::kLock)) return out;
  // After the subcommand and the length field, everything is the password.
  const size_t from = h.size + CommandFields(code) + Width(code, 2);
  for (size_t i = from; i < out.size(); ++i) out[i] = '*';
  return out;
}

StreamCut CutRequestMc(Frame frame, Code code, const uint8_t* bytes, size_t size, Series series) {
  Header h;
  switch (ReadHeader(frame, code, bytes, size, h)) {
    case HeaderRead::kShort:
      return {};
    case HeaderRead::kNotARequest:
      return {0, true};
    case HeaderRead::kOk:
      if (h.length <= LongestRequestData(code, series)) return {h.size + h.length, false};
      break;
    case HeaderRead::kBadLength:
      break;
  }
  // No length to cut the stream by: the request is refused once its command
  // and subcommand have come, for the error information to name them.
  const size_t refused = h.size + CommandFields(code);
  return {size < refused ? 0 : refused, size >= refused};
}

}  // namespace ravodur::sim
