// Inside the simulator's protocol: one handler per frame family.
#ifndef RAVODUR_SIM_FRAMES_H_
#define RAVODUR_SIM_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/protocol.h"

namespace ravodur::sim {

struct PlcRef {
  DeviceMemory& memory;
  const Profile& profile;
  RunState& run;
  PlcExtras* extras = nullptr;  // null: a Q/L PLC with nothing beyond its memory
  Session* session = nullptr;
};

std::vector<uint8_t> Handle1E(Code code, const uint8_t* request, size_t size, PlcRef plc,
                              int forced_end_code);
StreamCut CutRequest1E(Code code, const uint8_t* bytes, size_t size);

std::vector<uint8_t> HandleMc(Frame frame, Code code, const uint8_t* request, size_t size,
                              PlcRef plc, int forced_end_code);
StreamCut CutRequestMc(Frame frame, Code code, const uint8_t* bytes, size_t size, Series series);

// Word access: a word device's word, or 16 points of a bit device from
// point (the first point in bit 0). The caller has checked the range.
uint16_t GetWord(const DeviceMemory& memory, const Device& d, uint32_t point);
void SetWord(DeviceMemory& memory, const Device& d, uint32_t point, uint16_t value);

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_FRAMES_H_
