#include "frame/device.h"

#include <array>

namespace ravodur::frame {

namespace {

using enum NumberBase;
using enum DeviceKind;

// The Q/L devices keep their one-byte code in the iQ-R form, widened to two
// bytes. 1E codes are the device's ASCII letters, padded with a space (D: "D ").
constexpr Device Q(std::string_view name, NumberBase base, DeviceKind kind, uint8_t code,
                   uint16_t code_1e) {
  return {name, base, kind, code, code_1e, code, false};
}

// The retentive timers: the Q/L form names them SS, SC, SN; the iQ-R ASCII
// form STS*, STC*, STN* (the binary codes are the same in both).
constexpr Device Retentive(std::string_view name, DeviceKind kind, uint8_t code,
                           std::string_view iqr_ascii) {
  return {name, kDecimal, kind, code, 0, code, false, iqr_ascii};
}

// Devices only the iQ-R form names: no one-byte code, no 1E code.
constexpr Device R(std::string_view name, DeviceKind kind, uint16_t iqr_code, bool dword) {
  return {name, kDecimal, kind, 0, 0, iqr_code, dword};
}

// Longer names first, so that a prefix match finds LSTN before L and LTN
// before L.
constexpr std::array<Device, 39> kDevices = {{
    R("LSTS", kBit, 0x0059, false),        R("LSTC", kBit, 0x0058, false),
    R("LSTN", kWord, 0x005A, true),        R("LTS", kBit, 0x0051, false),
    R("LTC", kBit, 0x0050, false),         R("LTN", kWord, 0x0052, true),
    R("LCS", kBit, 0x0055, false),         R("LCC", kBit, 0x0054, false),
    R("LCN", kWord, 0x0056, true),         R("LZ", kWord, 0x0062, true),
    R("RD", kWord, 0x002C, false),         Q("SM", kDecimal, kBit, 0x91, 0),
    Q("SD", kDecimal, kWord, 0xA9, 0),     Q("TS", kDecimal, kBit, 0xC1, 0x5453),
    Q("TC", kDecimal, kBit, 0xC0, 0),      Q("TN", kDecimal, kWord, 0xC2, 0x544E),
    Retentive("SS", kBit, 0xC7, "STS*"),   Retentive("SC", kBit, 0xC6, "STC*"),
    Retentive("SN", kWord, 0xC8, "STN*"),  Q("CS", kDecimal, kBit, 0xC4, 0x4353),
    Q("CC", kDecimal, kBit, 0xC3, 0),      Q("CN", kDecimal, kWord, 0xC5, 0x434E),
    Q("SB", kHex, kBit, 0xA1, 0),          Q("SW", kHex, kWord, 0xB5, 0),
    Q("DX", kHex, kBit, 0xA2, 0),          Q("DY", kHex, kBit, 0xA3, 0),
    Q("ZR", kDecimal, kWord, 0xB0, 0),     Q("X", kHex, kBit, 0x9C, 0x5820),
    Q("Y", kHex, kBit, 0x9D, 0x5920),      Q("M", kDecimal, kBit, 0x90, 0x4D20),
    Q("L", kDecimal, kBit, 0x92, 0),       Q("F", kDecimal, kBit, 0x93, 0x4620),
    Q("V", kDecimal, kBit, 0x94, 0),       Q("B", kHex, kBit, 0xA0, 0x4220),
    Q("D", kDecimal, kWord, 0xA8, 0x4420), Q("W", kHex, kWord, 0xB4, 0x5720),
    Q("S", kDecimal, kBit, 0x98, 0x5320),  Q("Z", kDecimal, kWord, 0xCC, 0),
    Q("R", kDecimal, kWord, 0xAF, 0x5220),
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

std::string AsciiIqrDeviceCode(const Device& device) {
  if (!device.iqr_ascii.empty()) return std::string(device.iqr_ascii);
  std::string out(device.name);
  out.resize(4, '*');
  return out;
}

std::optional<StatusBit> TimerStatusBit(const Device& device) {
  constexpr uint8_t kCoil = 0;
  constexpr uint8_t kContact = 1;
  const std::string_view n = device.name;
  if (n == "LTC") return StatusBit{FindDevice("LTN"), kCoil};
  if (n == "LTS") return StatusBit{FindDevice("LTN"), kContact};
  if (n == "LSTC") return StatusBit{FindDevice("LSTN"), kCoil};
  if (n == "LSTS") return StatusBit{FindDevice("LSTN"), kContact};
  return std::nullopt;
}

int HeadBase(const Device& device, XyNumbering xy) {
  if (xy == XyNumbering::kOctal && (device.name == "X" || device.name == "Y")) return 8;
  return static_cast<int>(device.base);
}

}  // namespace ravodur::frame
