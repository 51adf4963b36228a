// Requests of the MC frames: 1E, 3E and 4E, in binary or ASCII code. Each
// encoder checks its input against the frame (devices, heads, counts,
// commands the frame has) and returns the request's bytes with the
// Expectation its reply is framed and judged by, or a CodecError saying
// what was refused. Nothing is thrown and nothing is sent.
#ifndef RAVODUR_FRAME_MC_REQUEST_H_
#define RAVODUR_FRAME_MC_REQUEST_H_

#include <cstdint>
#include <span>
#include <vector>

#include "frame/mc_types.h"

namespace ravodur::frame {

// Limits of one request.
inline constexpr uint32_t kMaxBatchWords = 960;    // 3E/4E batch, in words
inline constexpr uint32_t kMaxBatchBits = 7168;    // 3E/4E batch, in bit points
inline constexpr uint32_t kMaxRandomPoints = 192;  // 3E/4E random read and write
inline constexpr uint32_t kMaxBlocks = 120;        // 3E/4E multi-block read
inline constexpr uint32_t kMaxBlockWords = 960;    // 3E/4E multi-block, all blocks
inline constexpr uint32_t kMax1EPoints = 256;      // 1E, every command (count byte 00)

// Batch read of `points` words or bit points from the head at. Word units
// on a bit device read 16 points per word. 1E: subheader 00 (bits), 01 (words).
Result<EncodedRequest> EncodeBatchRead(const FrameOptions& options, DeviceRef at, Unit unit,
                                       uint32_t points);

// Batch write of words from the head at. 1E: subheader 03.
Result<EncodedRequest> EncodeBatchWriteWords(const FrameOptions& options, DeviceRef at,
                                             std::span<const uint16_t> words);

// Batch write of bit points from the head at. 1E: subheader 02.
Result<EncodedRequest> EncodeBatchWriteBits(const FrameOptions& options, DeviceRef at,
                                            const std::vector<bool>& bits);

// Random read of single words and double words (3E/4E only). The reply
// holds the words, then the double words, in the order given.
Result<EncodedRequest> EncodeRandomRead(const FrameOptions& options,
                                        std::span<const DeviceRef> words,
                                        std::span<const DeviceRef> dwords);

struct WordValue {
  DeviceRef at;
  uint16_t value = 0;
};
struct DwordValue {
  DeviceRef at;
  uint32_t value = 0;  // low word at `at`, high word at the next number
};
struct BitValue {
  DeviceRef at;
  bool on = false;
};

// Random write in word units. 1E (subheader 05) has no double words.
Result<EncodedRequest> EncodeRandomWriteWords(const FrameOptions& options,
                                              std::span<const WordValue> words,
                                              std::span<const DwordValue> dwords);

// Random write in bit units. 1E: subheader 04.
Result<EncodedRequest> EncodeRandomWriteBits(const FrameOptions& options,
                                             std::span<const BitValue> bits);

// One block of a multi-block read: `points` words from head (on a bit
// device, 16 points per word).
struct Block {
  DeviceRef head;
  uint16_t points = 0;
};

// Multi-block read (3E/4E only): word blocks on word devices, bit blocks on
// bit devices. The reply holds every block's words in that order.
Result<EncodedRequest> EncodeMultiBlockRead(const FrameOptions& options,
                                            std::span<const Block> word_blocks,
                                            std::span<const Block> bit_blocks);

// Batch read of `timers` long timers (LTN or LSTN, iQ-R only) from the
// head timer: 4 words each, the value, the status word and a reserved word
// (see TimerStatusBit). DecodeTimerStatus picks a contact or coil from it.
Result<EncodedRequest> EncodeLongTimerRead(const FrameOptions& options, DeviceRef timer,
                                           uint32_t timers);

// What remote RUN clears before running.
enum class ClearMode : uint8_t { kNone = 0, kOutsideLatch = 1, kAll = 2 };

// Remote RUN. force runs even when another station holds the CPU stopped.
// 1E (subheader 13) has neither force nor clear.
Result<EncodedRequest> EncodeRemoteRun(const FrameOptions& options, bool force = false,
                                       ClearMode clear = ClearMode::kNone);
// Remote STOP. 1E: subheader 14.
Result<EncodedRequest> EncodeRemoteStop(const FrameOptions& options);
// Remote PAUSE (3E/4E only).
Result<EncodedRequest> EncodeRemotePause(const FrameOptions& options, bool force = false);
// Remote RESET (3E/4E only).
Result<EncodedRequest> EncodeRemoteReset(const FrameOptions& options);
// Read the CPU model. 1E: subheader 15.
Result<EncodedRequest> EncodeReadCpuModel(const FrameOptions& options);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_REQUEST_H_
