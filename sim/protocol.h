// The simulated PLC's side of the A-compatible 1E frame in binary code:
// one request in, one reply out. Pure: no sockets, no clock.
#ifndef RAVODUR_SIM_PROTOCOL_H_
#define RAVODUR_SIM_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device_memory.h"

namespace ravodur::sim {

// End codes the simulator answers with.
namespace end_code {
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kBadCommand = 0x50;
inline constexpr uint8_t kBadDevice = 0x56;
inline constexpr uint8_t kBadPoints = 0x57;  // count past the profile, or data not matching it
inline constexpr uint8_t kBadRange = 0x58;   // head or range past the end, word device in bit units
inline constexpr uint8_t kAbnormal = 0x5B;   // followed by an abnormal code and 00
}  // namespace end_code

// Per-command point limits.
struct Profile {
  std::string name;
  int bit_read = 256;
  int bit_write = 256;
  int word_read = 256;
  int word_write = 256;
};

Profile DefaultProfile();
// A small PLC: 32 words read, 10 words written, 64 bit points read, 160 written.
Profile SmallProfile();
// The profile named name ("default", "small"), or false.
bool FindProfile(const std::string& name, Profile& out);

// Commands of the 1E frame the simulator serves.
namespace command {
inline constexpr uint8_t kBitRead = 0x00;
inline constexpr uint8_t kWordRead = 0x01;
inline constexpr uint8_t kBitWrite = 0x02;
inline constexpr uint8_t kWordWrite = 0x03;
}  // namespace command

// Answers one request. An empty datagram gets no reply (the result is
// empty); every other request is answered, a malformed one with end code 57.
std::vector<uint8_t> HandleRequest(const uint8_t* request, size_t size, DeviceMemory& memory,
                                   const Profile& profile);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_PROTOCOL_H_
