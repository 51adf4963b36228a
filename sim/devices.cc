#include "sim/devices.h"

#include <string>

namespace ravodur::sim {

namespace {

constexpr uint16_t Code1E(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

constexpr std::array<Device, kDeviceCount> kDevices = {{
    {"SM", true, false, 0x91, 0},
    {"SD", false, false, 0xA9, 0},
    {"X", true, true, 0x9C, Code1E('X', ' ')},
    {"Y", true, true, 0x9D, Code1E('Y', ' ')},
    {"M", true, false, 0x90, Code1E('M', ' ')},
    {"L", true, false, 0x92, 0},
    {"F", true, false, 0x93, Code1E('F', ' ')},
    {"V", true, false, 0x94, 0},
    {"B", true, true, 0xA0, Code1E('B', ' ')},
    {"D", false, false, 0xA8, Code1E('D', ' ')},
    {"W", false, true, 0xB4, Code1E('W', ' ')},
    {"TS", true, false, 0xC1, Code1E('T', 'S')},
    {"TC", true, false, 0xC0, 0},
    {"TN", false, false, 0xC2, Code1E('T', 'N')},
    {"SS", true, false, 0xC7, 0},
    {"SC", true, false, 0xC6, 0},
    {"SN", false, false, 0xC8, 0},
    {"CS", true, false, 0xC4, Code1E('C', 'S')},
    {"CC", true, false, 0xC3, 0},
    {"CN", false, false, 0xC5, Code1E('C', 'N')},
    {"SB", true, true, 0xA1, 0},
    {"SW", false, true, 0xB5, 0},
    {"S", true, false, 0x98, Code1E('S', ' ')},
    {"DX", true, true, 0xA2, 0},
    {"DY", true, true, 0xA3, 0},
    {"Z", false, false, 0xCC, 0},
    {"R", false, false, 0xAF, Code1E('R', ' ')},
    {"ZR", false, false, 0xB0, 0},
}};

}  // namespace

const std::array<Device, kDeviceCount>& Devices() {
  return kDevices;
}

size_t IndexOf(const Device& device) {
  return static_cast<size_t>(&device - kDevices.data());
}

const Device* FindDevice(uint16_t code) {
  if (code == 0) return nullptr;
  for (const Device& d : kDevices)
    if (d.code == code) return &d;
  return nullptr;
}

const Device* FindDevice(std::string_view name) {
  for (const Device& d : kDevices)
    if (name == d.name) return &d;
  return nullptr;
}

const Device* FindMcDevice(uint8_t code) {
  for (const Device& d : kDevices)
    if (d.mc_code == code) return &d;
  return nullptr;
}

const Device* FindAsciiDevice(std::string_view two) {
  if (two.size() != 2) return nullptr;
  // One-letter names travel padded with '*': "D*".
  const std::string_view name = two[1] == '*' ? two.substr(0, 1) : two;
  return FindDevice(name);
}

}  // namespace ravodur::sim
