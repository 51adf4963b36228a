/*
 * Holds the fixed device table and a lookup from each wire encoding to an entry of it. Every Find
 * function scans the table in order and returns the first match, or nullptr. A code of 0 in a row
 * means that encoding cannot name the device, so the lookups by code reject 0 before they scan.
 * IndexOf turns an entry back into its position, which DeviceMemory uses to index its arrays.
 */
#include "sim/devices.h"

#include <string>
#include <utility>

namespace ravodur::sim {

namespace {

// Puts a in the high byte and b in the low one. For example, Code1E('D', ' ') gives 0x44 << 8 |
// 0x20 = 0x4420.
constexpr uint16_t Code1E(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

// The fields are name, is_bit, hex, mc_code, code, iqr_code and dword. The number of rows must
// equal kDeviceCount. Serialize writes devices in this order, and DeviceMemory indexes by it.
constexpr std::array<Device, kDeviceCount> kDevices = {{
    {"SM", true, false, 0x91, 0, 0x91, false},
    {"SD", false, false, 0xA9, 0, 0xA9, false},
    {"X", true, true, 0x9C, Code1E('X', ' '), 0x9C, false},
    {"Y", true, true, 0x9D, Code1E('Y', ' '), 0x9D, false},
    {"M", true, false, 0x90, Code1E('M', ' '), 0x90, false},
    {"L", true, false, 0x92, 0, 0x92, false},
    {"F", true, false, 0x93, Code1E('F', ' '), 0x93, false},
    {"V", true, false, 0x94, 0, 0x94, false},
    {"B", true, true, 0xA0, Code1E('B', ' '), 0xA0, false},
    {"D", false, false, 0xA8, Code1E('D', ' '), 0xA8, false},
    {"W", false, true, 0xB4, Code1E('W', ' '), 0xB4, false},
    {"TS", true, false, 0xC1, Code1E('T', 'S'), 0xC1, false},
    {"TC", true, false, 0xC0, 0, 0xC0, false},
    {"TN", false, false, 0xC2, Code1E('T', 'N'), 0xC2, false},
    {"SS", true, false, 0xC7, 0, 0xC7, false},
    {"SC", true, false, 0xC6, 0, 0xC6, false},
    {"SN", false, false, 0xC8, 0, 0xC8, false},
    {"CS", true, false, 0xC4, Code1E('C', 'S'), 0xC4, false},
    {"CC", true, false, 0xC3, 0, 0xC3, false},
    {"CN", false, false, 0xC5, Code1E('C', 'N'), 0xC5, false},
    {"SB", true, true, 0xA1, 0, 0xA1, false},
    {"SW", false, true, 0xB5, 0, 0xB5, false},
    {"S", true, false, 0x98, Code1E('S', ' '), 0x98, false},
    {"DX", true, true, 0xA2, 0, 0xA2, false},
    {"DY", true, true, 0xA3, 0, 0xA3, false},
    {"Z", false, false, 0xCC, 0, 0xCC, false},
    {"R", false, false, 0xAF, Code1E('R', ' '), 0xAF, false},
    {"ZR", false, false, 0xB0, 0, 0xB0, false},
    // Only the iQ-R form names these.
    {"LTS", true, false, 0, 0, 0x51, false},
    {"LTC", true, false, 0, 0, 0x50, false},
    {"LTN", false, false, 0, 0, 0x52, true},
    {"LSTS", true, false, 0, 0, 0x59, false},
    {"LSTC", true, false, 0, 0, 0x58, false},
    {"LSTN", false, false, 0, 0, 0x5A, true},
    {"LCS", true, false, 0, 0, 0x55, false},
    {"LCC", true, false, 0, 0, 0x54, false},
    {"LCN", false, false, 0, 0, 0x56, true},
    {"LZ", false, false, 0, 0, 0x62, true},
    {"RD", false, false, 0, 0, 0x2C, false},
}};

}  // namespace

const std::array<Device, kDeviceCount>& Devices() {
  return kDevices;
}

// This is pointer arithmetic into kDevices, so the reference must come from Devices() or a Find
// function, not from a copy of a Device.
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
  if (code == 0) return nullptr;
  for (const Device& d : kDevices)
    if (d.mc_code == code) return &d;
  return nullptr;
}

// For example, "D*" is looked up as "D" and "ZR" as itself. "*D" keeps its star and matches no
// device.
const Device* FindAsciiDevice(std::string_view two) {
  if (two.size() != 2) return nullptr;
  // One-letter names travel padded with '*': "D*".
  const std::string_view name = two[1] == '*' ? two.substr(0, 1) : two;
  return FindDevice(name);
}

const Device* FindIqrDevice(uint16_t code) {
  if (code == 0) return nullptr;
  for (const Device& d : kDevices)
    if (d.iqr_code == code) return &d;
  return nullptr;
}

// For example, "D***" gives D, "LTN*" gives LTN, "LSTN" with no star gives LSTN, and "STN*" gives
// SN. "SS**", "D*X*" (a star followed by a non-star) and "****" (an empty name) give nullptr.
const Device* FindAsciiIqrDevice(std::string_view four) {
  if (four.size() != 4) return nullptr;
  // The retentive timers are STS*, STC*, STN* in this form; SS** is no name.
  constexpr std::pair<std::string_view, std::string_view> kRetentive[] = {
      {"STS*", "SS"}, {"STC*", "SC"}, {"STN*", "SN"}};
  for (const auto& [code, name] : kRetentive)
    if (four == code) return FindDevice(name);
  // After the retentive codes are mapped, any code beginning SS, SC or SN is refused, so those
  // three devices are reachable only through their ST spellings.
  if (four.starts_with("SS") || four.starts_with("SC") || four.starts_with("SN")) return nullptr;
  const size_t end = four.find('*');
  const std::string_view name = four.substr(0, end);
  // Only trailing '*' pad the name.
  if (end != std::string_view::npos && four.find_first_not_of('*', end) != std::string_view::npos)
    return nullptr;
  return FindDevice(name);
}

}  // namespace ravodur::sim
