// The requests whose replies mc_reply_fuzz judges, one per command family,
// chosen by bytes of the input; make_seeds.cc sends the same requests to the
// simulator to seed the corpus with real replies.
#ifndef RAVODUR_TESTS_FUZZ_MC_FAMILIES_H_
#define RAVODUR_TESTS_FUZZ_MC_FAMILIES_H_

#include <cstdint>
#include <vector>

#include "frame/device.h"
#include "frame/mc_request.h"
#include "frame/mc_types.h"

namespace ravodur::fuzz {

inline constexpr int kFamilies = 10;

// The frame and code of selector byte s: the frame is s % 3, the code s / 3 % 2.
inline frame::FrameOptions OptionsFor(uint8_t s) {
  frame::FrameOptions o;
  o.frame = static_cast<frame::FrameType>(s % 3);
  o.code = s / 3 % 2 == 0 ? frame::Code::kBinary : frame::Code::kAscii;
  o.serial = 0x1234;
  return o;
}

// The request of family (0 to kFamilies - 1) with count points (1 to 256),
// or a CodecError where the frame has no such command.
inline frame::Result<frame::EncodedRequest> EncodeFamily(const frame::FrameOptions& o, int family,
                                                         uint32_t count) {
  using namespace frame;
  const DeviceRef d{FindDevice("D"), 100};
  const DeviceRef m{FindDevice("M"), 100};
  switch (family) {
    case 0:
      return EncodeBatchRead(o, d, Unit::kWord, count);
    case 1:
      return EncodeBatchRead(o, m, Unit::kBit, count);
    case 2: {
      const std::vector<uint16_t> words(count, 0x1234);
      return EncodeBatchWriteWords(o, d, words);
    }
    case 3:
      return EncodeBatchWriteBits(o, m, std::vector<bool>(count, true));
    case 4: {
      const std::vector<DeviceRef> words(count % 8 + 1, d);
      const std::vector<DeviceRef> dwords(count / 8 % 4, DeviceRef{d.device, 200});
      return EncodeRandomRead(o, words, dwords);
    }
    case 5: {
      const std::vector<WordValue> words(count % 8 + 1, WordValue{d, 7});
      return EncodeRandomWriteWords(o, words, {});
    }
    case 6: {
      const std::vector<BitValue> bits(count % 8 + 1, BitValue{m, true});
      return EncodeRandomWriteBits(o, bits);
    }
    case 7: {
      const std::vector<Block> words{{d, static_cast<uint16_t>(count % 16 + 1)}};
      const std::vector<Block> bits{
          {DeviceRef{m.device, 96}, static_cast<uint16_t>(count / 16 % 4 + 1)}};
      return EncodeMultiBlockRead(o, words, bits);
    }
    case 8:
      return EncodeRemoteRun(o);
    default:
      return EncodeReadCpuModel(o);
  }
}

}  // namespace ravodur::fuzz

#endif  // RAVODUR_TESTS_FUZZ_MC_FAMILIES_H_
