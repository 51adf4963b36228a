// What a simulated PLC can hold and how much one request may ask for.
#ifndef RAVODUR_SIM_PROFILE_H_
#define RAVODUR_SIM_PROFILE_H_

#include <array>
#include <cstdint>
#include <string>

#include "sim/devices.h"

namespace ravodur::sim {

struct Profile {
  std::string name;
  // Points per command of the 1E frame (its count byte 00 means 256). The
  // random writes 04 and 05 share the limits of 02 and 03.
  int bit_read = 256;
  int bit_write = 256;
  int word_read = 256;
  int word_write = 256;
  // The 3E and 4E frames.
  int batch_words = 960;    // batch read or write in word units; multi-block read in all
  int batch_bits = 7168;    // batch read or write in bit units
  int random_points = 192;  // random read, random write
  int blocks = 120;         // blocks of a multi-block read
  // X and Y heads in octal in the ASCII code of the 3E and 4E frames, as
  // small CPUs number them (binary code sends the number either way).
  bool octal_xy = false;
  // Points of each device, in the order of Devices(); 0: the PLC has none.
  std::array<uint32_t, kDeviceCount> points{};

  uint32_t Points(const Device& d) const { return points[IndexOf(d)]; }
};

// 65,536 points of every device (Z: 20, ZR: 1,048,576) and the frames' limits.
Profile DefaultProfile();
// A small PLC: 32 words read, 10 words written, 64 bit points read, 160
// written in the 1E frame; fewer points of each device, no ZR.
Profile SmallProfile();
// The profile named name ("default", "small"), or false.
bool FindProfile(const std::string& name, Profile& out);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_PROFILE_H_
