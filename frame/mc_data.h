// The data part of a successful reply, read into values. Each decoder
// checks the data against the Expectation of the request first (length,
// ASCII hex, bit values) and fails with a CodecError rather than guess.
#ifndef RAVODUR_FRAME_MC_DATA_H_
#define RAVODUR_FRAME_MC_DATA_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/mc_types.h"

namespace ravodur::frame {

// Why data cannot be the data part e expects, or nullopt when it can.
std::optional<std::string> CheckData(const Expectation& e, std::span<const uint8_t> data);

// ReplyShape::kWords: batch and multi-block reads.
Result<std::vector<uint16_t>> DecodeWords(const Expectation& e, std::span<const uint8_t> data);

// ReplyShape::kBits: a value per point.
Result<std::vector<bool>> DecodeBits(const Expectation& e, std::span<const uint8_t> data);

// ReplyShape::kWords of EncodeLongTimerRead: each timer's status bit `bit`
// (0 the coil, 1 the contact).
Result<std::vector<bool>> DecodeTimerStatus(const Expectation& e, std::span<const uint8_t> data,
                                            uint8_t bit);

struct RandomValues {
  std::vector<uint16_t> words;
  std::vector<uint32_t> dwords;
};
// ReplyShape::kRandom: the words, then the double words, in request order.
Result<RandomValues> DecodeRandomRead(const Expectation& e, std::span<const uint8_t> data);

struct CpuModel {
  std::string name;  // trailing spaces removed; 1E has none
  uint16_t code = 0;
};
// ReplyShape::kCpuModel.
Result<CpuModel> DecodeCpuModel(const Expectation& e, std::span<const uint8_t> data);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_DATA_H_
