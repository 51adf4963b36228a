// The simulator's request handler: any datagram gets a reply with the
// answering code, and device memory changes only for a well-formed write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/device_memory.h"
#include "sim/protocol.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace ravodur::sim;

// A batch write the simulator must carry out, judged from the frame alone:
// own station, a known device, a count within the profile, a range inside
// the device, and exactly the data the count announces.
bool IsWellFormedWrite(const uint8_t* r, size_t size, const Profile& profile) {
  if (size < 12 || r[1] != 0xFF) return false;
  const bool bits = r[0] == command::kBitWrite;
  if (!bits && r[0] != command::kWordWrite) return false;
  const Device* device = FindDevice(static_cast<uint16_t>(r[8] | r[9] << 8));
  if (device == nullptr || (bits && !device->is_bit)) return false;
  const uint64_t points = r[10] == 0 ? 256 : r[10];
  if (points > static_cast<uint64_t>(bits ? profile.bit_write : profile.word_write)) return false;
  const uint64_t head = r[4] | uint64_t{r[5]} << 8 | uint64_t{r[6]} << 16 | uint64_t{r[7]} << 24;
  const uint64_t span = !bits && device->is_bit ? points * 16 : points;
  if (!bits && device->is_bit && head % 16 != 0) return false;
  if (head + span > DeviceMemory::kPoints) return false;
  return size - 12 == (bits ? (points + 1) / 2 : points * 2);
}

bool SameDevice(const DeviceMemory& a, const DeviceMemory& b, const Device& d) {
  for (uint32_t i = 0; i < DeviceMemory::kPoints; ++i) {
    if (d.is_bit ? a.Bit(d, i) != b.Bit(d, i) : a.Word(d, i) != b.Word(d, i)) return false;
  }
  return true;
}

}  // namespace

// Every point and word set to a value of its own, so that a write or a read
// that lands in the wrong place shows.
DeviceMemory Patterned() {
  DeviceMemory memory;
  for (const Device& d : Devices()) {
    for (uint32_t i = 0; i < DeviceMemory::kPoints; ++i) {
      if (d.is_bit) {
        memory.SetBit(d, i, (i * 7 + d.letter) % 3 == 0);
      } else {
        memory.SetWord(d, i, static_cast<uint16_t>(i * 40503u + d.letter));
      }
    }
  }
  return memory;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeviceMemory pattern = Patterned();
  static const Profile profile = DefaultProfile();
  // Equal to the pattern whenever an input starts: a good write restores it.
  static DeviceMemory memory = pattern;

  const std::vector<uint8_t> reply = HandleRequest(data, size, memory, profile);
  if (size == 0) {
    FUZZ_CHECK(reply.empty(), "an empty datagram was answered");
    return 0;
  }
  FUZZ_CHECK(reply.size() >= 2 && reply[0] == static_cast<uint8_t>(data[0] + 0x80),
             "reply of %zu bytes to command %02X", reply.size(), data[0]);
  if (reply[1] == end_code::kOk &&
      (data[0] == command::kBitRead || data[0] == command::kWordRead)) {
    const size_t points = data[10] == 0 ? 256 : data[10];
    const size_t bytes = data[0] == command::kBitRead ? (points + 1) / 2 : 2 * points;
    FUZZ_CHECK(reply.size() == 2 + bytes, "a read of %zu points answered with %zu bytes", points,
               reply.size());
  }
  if (IsWellFormedWrite(data, size, profile)) {
    FUZZ_CHECK(reply.size() == 2 && reply[1] == end_code::kOk, "a good write was refused: %02X",
               reply[1]);
    memory = pattern;
  } else {
    const bool write = data[0] == command::kBitWrite || data[0] == command::kWordWrite;
    FUZZ_CHECK(!write || reply[1] != end_code::kOk, "a malformed write was accepted");
    // The handler reaches memory only through the device a request names, so
    // that device is compared whole (all seven would slow the run sevenfold).
    if (size >= 12) {
      if (const Device* d = FindDevice(static_cast<uint16_t>(data[8] | data[9] << 8))) {
        FUZZ_CHECK(SameDevice(memory, pattern, *d),
                   "device %c changed for a request that is no good write", d->letter);
      }
    }
  }
  return 0;
}
