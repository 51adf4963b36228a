// The simulated PLC's device memory: bit devices X, Y, M, B and word devices
// D, R, W, each addressable over the whole 16-bit head range.
#ifndef RAVODUR_SIM_DEVICE_MEMORY_H_
#define RAVODUR_SIM_DEVICE_MEMORY_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ravodur::sim {

struct Device {
  char letter;
  uint16_t code;  // as it travels little-endian in the frame: D is 0x4420
  bool is_bit;
};

// The devices the simulator knows, in a fixed order.
const std::array<Device, 7>& Devices();
// The device with that code, or nullptr.
const Device* FindDevice(uint16_t code);
const Device* FindDevice(char letter);

class DeviceMemory {
 public:
  // Points per device: every 16-bit head plus nothing past it.
  static constexpr uint32_t kPoints = 65536;

  DeviceMemory();

  uint8_t Bit(const Device& d, uint32_t point) const { return bits_[BitIndex(d)][point]; }
  void SetBit(const Device& d, uint32_t point, bool on) { bits_[BitIndex(d)][point] = on ? 1 : 0; }
  uint16_t Word(const Device& d, uint32_t index) const { return words_[WordIndex(d)][index]; }
  void SetWord(const Device& d, uint32_t index, uint16_t v) { words_[WordIndex(d)][index] = v; }

  // A text of the non-zero points and words, one a line: "D 100 4660".
  std::string Serialize() const;
  // Replaces the memory with what text holds; throws std::runtime_error
  // naming the line when it is damaged, leaving the memory unchanged.
  void Parse(const std::string& text);

 private:
  static size_t BitIndex(const Device& d);
  static size_t WordIndex(const Device& d);

  std::vector<std::vector<uint8_t>> bits_;
  std::vector<std::vector<uint16_t>> words_;
};

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_DEVICE_MEMORY_H_
