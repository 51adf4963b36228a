// Requests of the 3E/4E commands beyond device access: module buffer
// memory, remote password, loopback test, error clear and monitor
// registration. The same checks and results as mc_request.h; 1E has only
// the loopback test.
#ifndef RAVODUR_FRAME_MC_COMMANDS_H_
#define RAVODUR_FRAME_MC_COMMANDS_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "frame/mc_types.h"

namespace ravodur::frame {

// Words of buffer memory one request carries (1920 bytes).
inline constexpr uint32_t kMaxModuleBufferWords = 960;
// Characters of one loopback test (1E: 254).
inline constexpr uint32_t kMaxLoopbackChars = 960;
inline constexpr uint32_t kMax1ELoopbackChars = 254;

// An intelligent function module's buffer memory, as programs write it:
// U3E0\G10 is module 3E0 (its start I/O number divided by 16), buffer
// address 10 (in words).
struct ModuleBuffer {
  uint16_t module = 0;
  uint32_t address = 0;
};

// Command 0601 / 1601, subcommand 0000, in either series: start address in
// bytes (4 bytes: twice the word address), the number of bytes (2), the
// module number (2); a write then its words, low byte first (ASCII: four hex
// digits a word). The reply of a read holds the words.
Result<EncodedRequest> EncodeModuleBufferRead(const FrameOptions& options, ModuleBuffer at,
                                              uint32_t words);
Result<EncodedRequest> EncodeModuleBufferWrite(const FrameOptions& options, ModuleBuffer at,
                                               std::span<const uint16_t> words);

// Remote password unlock (1630) and lock (1631), subcommand 0000: the
// password's length (2), then its characters as they are in either code.
// The Q/L series takes exactly 4 characters, iQ-R 6 to 32; printable ASCII
// only. The request's secret covers the characters; a refusal never quotes
// them.
Result<EncodedRequest> EncodeRemoteUnlock(const FrameOptions& options, std::string_view password);
Result<EncodedRequest> EncodeRemoteLock(const FrameOptions& options, std::string_view password);

// Loopback test (0619, subcommand 0000): the number of characters (2), then
// the characters (0-9, A-F), echoed back after the same count. 1E: subheader
// 16, PC no., timer, the count (1 byte), the characters; the reply 96, end
// code, the count and the characters.
Result<EncodedRequest> EncodeLoopback(const FrameOptions& options, std::string_view data);

// Clears the error information and the COM.ERR. light (1617, subcommand
// 0000, no data).
Result<EncodedRequest> EncodeErrorClear(const FrameOptions& options);

// Monitor device registration (0801; subcommand 0000, iQ-R 0002): the
// random read's data. Then monitor (0802, subcommand 0000, no data) reads
// the registered points; its reply is the random read's.
Result<EncodedRequest> EncodeMonitorRegister(const FrameOptions& options,
                                             std::span<const DeviceRef> words,
                                             std::span<const DeviceRef> dwords);
Result<EncodedRequest> EncodeMonitor(const FrameOptions& options, uint32_t words, uint32_t dwords);

// The characters a loopback reply echoed, checked against e.
Result<std::string> DecodeLoopback(const Expectation& e, std::span<const uint8_t> data);

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_COMMANDS_H_
