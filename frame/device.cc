#include "frame/device.h"

#include <array>

namespace ravodur::frame {

namespace {

using enum NumberBase;
using enum DeviceKind;

// 1E codes are the device's ASCII letters, padded with a space (D: "D ").
constexpr std::array<Device, 28> kDevices = {{
    {"SM", kDecimal, kBit, 0x91, 0},       {"SD", kDecimal, kWord, 0xA9, 0},
    {"TS", kDecimal, kBit, 0xC1, 0x5453},  {"TC", kDecimal, kBit, 0xC0, 0},
    {"TN", kDecimal, kWord, 0xC2, 0x544E}, {"SS", kDecimal, kBit, 0xC7, 0},
    {"SC", kDecimal, kBit, 0xC6, 0},       {"SN", kDecimal, kWord, 0xC8, 0},
    {"CS", kDecimal, kBit, 0xC4, 0x4353},  {"CC", kDecimal, kBit, 0xC3, 0},
    {"CN", kDecimal, kWord, 0xC5, 0x434E}, {"SB", kHex, kBit, 0xA1, 0},
    {"SW", kHex, kWord, 0xB5, 0},          {"DX", kHex, kBit, 0xA2, 0},
    {"DY", kHex, kBit, 0xA3, 0},           {"ZR", kDecimal, kWord, 0xB0, 0},
    {"X", kHex, kBit, 0x9C, 0x5820},       {"Y", kHex, kBit, 0x9D, 0x5920},
    {"M", kDecimal, kBit, 0x90, 0x4D20},   {"L", kDecimal, kBit, 0x92, 0},
    {"F", kDecimal, kBit, 0x93, 0x4620},   {"V", kDecimal, kBit, 0x94, 0},
    {"B", kHex, kBit, 0xA0, 0x4220},       {"D", kDecimal, kWord, 0xA8, 0x4420},
    {"W", kHex, kWord, 0xB4, 0x5720},      {"S", kDecimal, kBit, 0x98, 0x5320},
    {"Z", kDecimal, kWord, 0xCC, 0},       {"R", kDecimal, kWord, 0xAF, 0x5220},
}};

}  // namespace

std::span<const Device> Devices() {
  return kDevices;
}

const Device* FindDevice(std::string_view name) {
  for (const Device& d : kDevices)
    if (d.name == name) return &d;
  return nullptr;
}

const Device* MatchDevicePrefix(std::string_view text) {
  // The table lists two-letter names first.
  for (const Device& d : kDevices)
    if (text.starts_with(d.name)) return &d;
  return nullptr;
}

std::string AsciiDeviceCode(const Device& device) {
  std::string out(device.name);
  out.resize(2, '*');
  return out;
}

int HeadBase(const Device& device, XyNumbering xy) {
  if (xy == XyNumbering::kOctal && (device.name == "X" || device.name == "Y")) return 8;
  return static_cast<int>(device.base);
}

}  // namespace ravodur::frame
