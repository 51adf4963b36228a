// The devices of the simulated PLC and the codes each frame names them by.
#ifndef RAVODUR_SIM_DEVICES_H_
#define RAVODUR_SIM_DEVICES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ravodur::sim {

struct Device {
  const char* name;  // "D", "ZR"
  bool is_bit;
  bool hex;         // heads numbered in hexadecimal (X, Y, B, W, SB, SW, DX, DY)
  uint8_t mc_code;  // in the 3E and 4E frames' binary code: D is A8
  // In the 1E frame, as it travels little-endian: D is 0x4420 (sent 20 44);
  // 0 for a device the 1E frame cannot name.
  uint16_t code;
  // In the iQ-R form of the 3E and 4E frames (two bytes): D is 0x00A8. The
  // devices with mc_code 0 exist only there.
  uint16_t iqr_code;
  // A point holds a 32-bit value (two words of storage, low word first),
  // reached only as a double word.
  bool dword;
};

inline constexpr size_t kDeviceCount = 39;

// Every device, in a fixed order (the order of the state file).
const std::array<Device, kDeviceCount>& Devices();
// The device's place in Devices().
size_t IndexOf(const Device& device);

// The device with that 1E code, or nullptr.
const Device* FindDevice(uint16_t code);
// The device named name ("D", "ZR"), or nullptr.
const Device* FindDevice(std::string_view name);
// The device with that 3E/4E binary code, or nullptr.
const Device* FindMcDevice(uint8_t code);
// The device whose ASCII code is the two characters given ("D*", "ZR"), or nullptr.
const Device* FindAsciiDevice(std::string_view two);
// The device with that iQ-R binary code, or nullptr.
const Device* FindIqrDevice(uint16_t code);
// The device whose iQ-R ASCII code is the four characters given ("D***",
// "LTN*"), or nullptr.
const Device* FindAsciiIqrDevice(std::string_view four);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_DEVICES_H_
