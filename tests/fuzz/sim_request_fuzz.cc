// The simulator's request handler, for every frame in both codes: any bytes
// are answered or ignored without harm, and device memory changes only for
// a write the reply accepts. A well-formed batch write in binary code
// (judged here from the bytes alone, by rules written apart from the
// simulator's) must be accepted and must change exactly the points it names.
//
// Input: a selector byte (frame, code, profile), then the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/frames.h"
#include "sim/protocol.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace ravodur::sim;

// A little-endian field of n bytes (binary code) or 2n hex digits (ASCII
// code) at the n-byte field offset at; false past the end or on a
// character that is not an upper-case hex digit.
bool Field(Code code, const uint8_t* r, size_t size, size_t at, size_t n, uint32_t& out) {
  out = 0;
  if (code == Code::kBinary) {
    if (at + n > size) return false;
    for (size_t i = 0; i < n; ++i) out |= uint32_t{r[at + i]} << (8 * i);
    return true;
  }
  if (2 * (at + n) > size) return false;
  for (size_t i = 2 * at; i < 2 * (at + n); ++i) {
    const char c = static_cast<char>(r[i]);
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    out = out << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

// Bytes up to the monitoring timer of a 3E/4E request (its binary length).
size_t McHeader(Frame frame) {
  return frame == Frame::k4E ? 13 : 9;
}

bool IsWriteCommand(Frame frame, Code code, const uint8_t* r, size_t size) {
  uint32_t cmd = 0;
  if (frame == Frame::k1E) {
    return Field(code, r, size, 0, 1, cmd) && cmd >= command::kBitWrite &&
           cmd <= command::kRandomWordWrite;
  }
  return Field(code, r, size, McHeader(frame) + 2, 2, cmd) &&
         (cmd == mc_command::kBatchWrite || cmd == mc_command::kRandomWrite);
}

// Whether the reply carries the end code of success.
bool Accepted(Frame frame, Code code, const std::vector<uint8_t>& reply) {
  uint32_t end = 1;
  const size_t at = frame == Frame::k1E ? 1 : frame == Frame::k3E ? 9 : 13;
  return Field(code, reply.data(), reply.size(), at, frame == Frame::k1E ? 1 : 2, end) && end == 0;
}

// A batch write in binary code: the device, the head, the unit and the
// values, one per point (bit units) or word.
struct BatchWrite {
  const Device* device = nullptr;
  uint32_t head = 0;
  bool bit_units = false;
  std::vector<uint16_t> values;
};

// The values of data: words little-endian, or bit points two a byte (the
// first in the high half), each half 0 or 1 and an odd count's pad half 0;
// false for any other half.
bool ReadValues(const uint8_t* data, uint32_t points, BatchWrite& w) {
  if (w.bit_units && points % 2 == 1 && (data[points / 2] & 15) != 0) return false;
  for (uint32_t i = 0; i < points; ++i) {
    if (w.bit_units) {
      const uint8_t byte = data[i / 2];
      const int half = i % 2 == 0 ? byte >> 4 : byte & 15;
      if (half > 1) return false;
      w.values.push_back(static_cast<uint16_t>(half));
    } else {
      w.values.push_back(static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8));
    }
  }
  return true;
}

// Whether the device holds head..head+span-1, and word units on a bit
// device start on a 16-point boundary.
bool Fits(const Profile& profile, const Device& d, uint32_t head, uint64_t span, bool bit_units) {
  if (bit_units && !d.is_bit) return false;
  if (!bit_units && d.is_bit && head % 16 != 0) return false;
  return uint64_t{head} + span <= profile.Points(d);
}

// 1E: subheader 02/03, PC No. FF, timer (2), head (4), device code (2), the
// count (00: 256) and 00, then exactly the data the count announces.
bool WellFormed1E(const uint8_t* r, size_t size, const Profile& profile, BatchWrite& w) {
  if (size < 12 || r[1] != 0xFF) return false;
  if (r[0] != command::kBitWrite && r[0] != command::kWordWrite) return false;
  w.bit_units = r[0] == command::kBitWrite;
  w.device = FindDevice(static_cast<uint16_t>(r[8] | r[9] << 8));
  if (w.device == nullptr) return false;
  // The contacts of timers and counters are reached in bit units only.
  const std::string_view name = w.device->name;
  if (!w.bit_units && (name == "TS" || name == "CS")) return false;
  const uint32_t points = r[10] == 0 ? 256 : r[10];
  if (points > static_cast<uint32_t>(w.bit_units ? profile.bit_write : profile.word_write))
    return false;
  w.head = r[4] | uint32_t{r[5]} << 8 | uint32_t{r[6]} << 16 | uint32_t{r[7]} << 24;
  const uint64_t span = !w.bit_units && w.device->is_bit ? uint64_t{points} * 16 : points;
  if (!Fits(profile, *w.device, w.head, span, w.bit_units)) return false;
  if (size - 12 != (w.bit_units ? (points + 1) / 2 : points * 2)) return false;
  return ReadValues(r + 12, points, w);
}

// 3E/4E: the subheader (4E: serial and 00 00), any route, the length of
// what follows, timer (2), command 1401, subcommand 0000 (words) or 0001
// (bits), head (3), device code, points (2), then exactly their data.
bool WellFormedMc(Frame frame, const uint8_t* r, size_t size, const Profile& profile,
                  BatchWrite& w) {
  const size_t h = McHeader(frame);
  if (size < h + 12) return false;
  if (r[0] != (frame == Frame::k4E ? 0x54 : 0x50) || r[1] != 0x00) return false;
  if (frame == Frame::k4E && (r[4] != 0 || r[5] != 0)) return false;
  if ((r[h - 2] | size_t{r[h - 1]} << 8) != size - h) return false;
  const uint8_t* p = r + h + 2;  // past the timer
  if ((p[0] | p[1] << 8) != mc_command::kBatchWrite || p[3] != 0 || p[2] > 1) return false;
  w.bit_units = p[2] == 1;
  w.head = p[4] | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16;
  w.device = FindMcDevice(p[7]);
  const uint32_t points = p[8] | uint32_t{p[9]} << 8;
  if (w.device == nullptr || profile.Points(*w.device) == 0 || points == 0) return false;
  if (points > static_cast<uint32_t>(w.bit_units ? profile.batch_bits : profile.batch_words))
    return false;
  const uint64_t span = !w.bit_units && w.device->is_bit ? uint64_t{points} * 16 : points;
  if (!Fits(profile, *w.device, w.head, span, w.bit_units)) return false;
  if (size - (h + 12) != (w.bit_units ? (points + 1) / 2 : points * 2)) return false;
  return ReadValues(p + 10, points, w);
}

// A few points of a bit device and a word device set, so that a write or a
// read landing on them shows. Few: every input compares all of memory.
void Seed(DeviceMemory& memory) {
  for (const char* name : {"M", "D"}) {
    const Device& d = *FindDevice(std::string_view(name));
    for (uint32_t at : {0u, 17u, 100u, 4095u}) {
      if (d.is_bit) {
        memory.SetBit(d, at, true);
      } else {
        memory.SetWord(d, at, static_cast<uint16_t>(0xA5C3 + at));
      }
    }
  }
}

void Apply(const BatchWrite& w, DeviceMemory& memory) {
  const Device& d = *w.device;
  for (uint32_t i = 0; i < w.values.size(); ++i) {
    if (w.bit_units) {
      memory.SetBit(d, w.head + i, w.values[i] != 0);
    } else if (d.is_bit) {
      for (uint32_t b = 0; b < 16; ++b)
        memory.SetBit(d, w.head + 16 * i + b, (w.values[i] >> b) & 1);
    } else {
      memory.SetWord(d, w.head + i, w.values[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Profile profiles[] = {DefaultProfile(), SmallProfile()};
  const Frame frame = static_cast<Frame>(data[0] % 3);
  const Code code = data[0] / 3 % 2 == 0 ? Code::kBinary : Code::kAscii;
  const Profile& profile = profiles[data[0] / 6 % 2];
  const uint8_t* request = data + 1;
  size = size - 1;

  Plc plc(profile);
  Seed(plc.memory);
  const std::string before = plc.memory.Serialize();
  const std::vector<uint8_t> reply = HandleRequest(frame, code, request, size, plc);
  const std::string after = plc.memory.Serialize();

  if (frame == Frame::k1E && code == Code::kBinary && size > 0) {
    FUZZ_CHECK(reply.size() >= 2 && reply[0] == static_cast<uint8_t>(request[0] + 0x80),
               "1E reply of %zu bytes to command %02X", reply.size(), request[0]);
  }
  if (size == 0) FUZZ_CHECK(reply.empty(), "an empty request was answered");
  const bool accepted = Accepted(frame, code, reply);
  if (after != before) {
    FUZZ_CHECK(accepted && IsWriteCommand(frame, code, request, size),
               "memory changed for a request that is no accepted write (%zu bytes, reply of %zu)",
               size, reply.size());
  }

  BatchWrite w;
  const bool well_formed = code == Code::kBinary &&
                           (frame == Frame::k1E ? WellFormed1E(request, size, profile, w)
                                                : WellFormedMc(frame, request, size, profile, w));
  if (well_formed) {
    FUZZ_CHECK(accepted, "a well-formed write of %zu values to %s%u was refused", w.values.size(),
               w.device->name, w.head);
    Plc expected(profile);
    Seed(expected.memory);
    Apply(w, expected.memory);
    FUZZ_CHECK(after == expected.memory.Serialize(), "a write to %s%u changed other points",
               w.device->name, w.head);
  } else if (code == Code::kBinary && accepted && IsWriteCommand(frame, code, request, size)) {
    // Batch writes the judge refuses must be refused; random writes it does
    // not judge.
    uint32_t cmd = 0;
    const bool batch = frame == Frame::k1E
                           ? request[0] <= command::kWordWrite
                           : Field(code, request, size, McHeader(frame) + 2, 2, cmd) &&
                                 cmd == mc_command::kBatchWrite;
    FUZZ_CHECK(!batch, "a malformed batch write of %zu bytes was accepted", size);
  }
  return 0;
}
