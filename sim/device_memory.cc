#include "sim/device_memory.h"

#include <sstream>
#include <stdexcept>

namespace ravodur::sim {

namespace {

constexpr std::array<Device, 7> kDevices = {{
    {'X', 0x5820, true},
    {'Y', 0x5920, true},
    {'M', 0x4D20, true},
    {'B', 0x4220, true},
    {'D', 0x4420, false},
    {'R', 0x5220, false},
    {'W', 0x5720, false},
}};
constexpr size_t kBitDevices = 4;
constexpr char kHeader[] = "# ravodur simulator memory 1";

}  // namespace

const std::array<Device, 7>& Devices() {
  return kDevices;
}

const Device* FindDevice(uint16_t code) {
  for (const Device& d : kDevices)
    if (d.code == code) return &d;
  return nullptr;
}

const Device* FindDevice(char letter) {
  for (const Device& d : kDevices)
    if (d.letter == letter) return &d;
  return nullptr;
}

size_t DeviceMemory::BitIndex(const Device& d) {
  return static_cast<size_t>(&d - kDevices.data());
}

size_t DeviceMemory::WordIndex(const Device& d) {
  return static_cast<size_t>(&d - kDevices.data()) - kBitDevices;
}

DeviceMemory::DeviceMemory()
    : bits_(kBitDevices, std::vector<uint8_t>(kPoints, 0)),
      words_(kDevices.size() - kBitDevices, std::vector<uint16_t>(kPoints, 0)) {}

std::string DeviceMemory::Serialize() const {
  std::ostringstream out;
  out << kHeader << "\n";
  for (const Device& d : kDevices) {
    for (uint32_t i = 0; i < kPoints; ++i) {
      const unsigned v = d.is_bit ? Bit(d, i) : Word(d, i);
      if (v != 0) out << d.letter << ' ' << i << ' ' << v << "\n";
    }
  }
  return out.str();
}

void DeviceMemory::Parse(const std::string& text) {
  DeviceMemory fresh;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != kHeader) throw std::runtime_error("line 1: not a simulator memory file");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    char letter = 0;
    long index = -1;
    long value = -1;
    std::string rest;
    fields >> letter >> index >> value;
    const Device* d = FindDevice(letter);
    if (!fields || (fields >> rest) || d == nullptr || index < 0 || index >= long{kPoints} ||
        value < 0 || value > (d->is_bit ? 1 : 0xFFFF)) {
      throw std::runtime_error("line " + std::to_string(number) + ": bad entry '" + line + "'");
    }
    if (d->is_bit) {
      fresh.SetBit(*d, static_cast<uint32_t>(index), value != 0);
    } else {
      fresh.SetWord(*d, static_cast<uint32_t>(index), static_cast<uint16_t>(value));
    }
  }
  if (number == 0) throw std::runtime_error("line 1: not a simulator memory file");
  *this = std::move(fresh);
}

}  // namespace ravodur::sim
