// The simulated PLC's device memory: every device of the table, sized by a
// profile. Storage is allocated a page at a time on the first write, so that
// hundreds of simulated PLCs cost little until they are written to.
#ifndef RAVODUR_SIM_DEVICE_MEMORY_H_
#define RAVODUR_SIM_DEVICE_MEMORY_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/profile.h"

namespace ravodur::sim {

class DeviceMemory {
 public:
  explicit DeviceMemory(const Profile& profile = DefaultProfile());

  // The device's number of points (0: the PLC has none of it).
  uint32_t Points(const Device& d) const { return points_[IndexOf(d)]; }

  // A point of a bit device is 0 or 1; a point of a word device is a word.
  // Throw std::out_of_range for a point at or past Points(d).
  uint8_t Bit(const Device& d, uint32_t point) const { return static_cast<uint8_t>(Get(d, point)); }
  void SetBit(const Device& d, uint32_t point, bool on) { Set(d, point, on ? 1 : 0); }
  uint16_t Word(const Device& d, uint32_t index) const { return Get(d, index); }
  void SetWord(const Device& d, uint32_t index, uint16_t v) { Set(d, index, v); }
  // A point of a device of 32-bit values (LTN, LCN, LZ...): its words are
  // 2 * point (low) and 2 * point + 1 (high) to Word and SetWord.
  uint32_t Dword(const Device& d, uint32_t point) const {
    return Get(d, 2 * point) | uint32_t{Get(d, 2 * point + 1)} << 16;
  }
  void SetDword(const Device& d, uint32_t point, uint32_t v) {
    Set(d, 2 * point, static_cast<uint16_t>(v));
    Set(d, 2 * point + 1, static_cast<uint16_t>(v >> 16));
  }

  // A text of the non-zero points and words, one a line: "D 100 4660".
  std::string Serialize() const;
  // Replaces the memory with what text holds; throws ravodur::Error
  // naming the line when it is damaged or names a point past the profile,
  // leaving the memory unchanged.
  void Parse(const std::string& text);

 private:
  static constexpr uint32_t kPageSize = 4096;
  using Page = std::array<uint16_t, kPageSize>;

  explicit DeviceMemory(const std::array<uint32_t, kDeviceCount>& points);

  uint16_t Get(const Device& d, uint32_t point) const;
  void Set(const Device& d, uint32_t point, uint16_t value);

  // Words of storage: a point each, two for a device of 32-bit values.
  static uint32_t Storage(const Device& d, uint32_t points) {
    return d.dword ? 2 * points : points;
  }

  std::array<uint32_t, kDeviceCount> points_;
  std::array<std::vector<std::unique_ptr<Page>>, kDeviceCount> pages_;
};

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_DEVICE_MEMORY_H_
