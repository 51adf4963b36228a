// The vocabulary of the MC frame codecs: which frame and code a request is
// written in, where it goes, what an encoder hands back, and what a reply
// can turn out to be. Pure data.
#ifndef RAVODUR_FRAME_MC_TYPES_H_
#define RAVODUR_FRAME_MC_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame/device.h"

namespace ravodur::frame {

enum class FrameType : uint8_t { k1E, k3E, k4E };

// Binary code sends fields as little-endian bytes; ASCII code sends them as
// upper-case hex text, most significant digit first.
enum class Code : uint8_t { kBinary, kAscii };

// "1E", "3E", "4E".
const char* FrameName(FrameType frame);

// The station a 3E/4E request is addressed to. 1E carries only the PC no.
struct Route {
  uint8_t network = 0x00;
  uint8_t pc = 0xFF;            // FF: the station the module is fitted to
  uint16_t module_io = 0x03FF;  // 03FF: its own CPU
  uint8_t station = 0x00;
};

// The CPU family a 3E/4E request is written for. The iQ-R form of the
// device access commands (subcommands 0002/0003) carries a 4-byte device
// number and a 2-byte device code (ASCII: 4-character code, 8 digits) and
// reaches the devices the Q/L form cannot name. 1E has one form.
enum class Series : uint8_t { kQL, kIQR };

struct FrameOptions {
  FrameType frame = FrameType::k3E;
  Series series = Series::kQL;
  Code code = Code::kBinary;
  Route route;
  // How long the PLC may take, in 250 ms units; 0 waits without limit.
  uint16_t timer = 4;
  // The serial number a 4E request carries and its reply echoes; unused by 1E and 3E.
  uint16_t serial = 0;
  // How X and Y heads are numbered; matters only for ASCII 3E/4E, where the
  // head is written as digits.
  XyNumbering xy = XyNumbering::kHex;
};

// One device point: the device and the number of its head, as a value
// (X20 in octal numbering is 16).
struct DeviceRef {
  const Device* device = nullptr;
  uint32_t head = 0;
};

// Whether a batch or random command counts bit points or 16-bit words.
enum class Unit : uint8_t { kWord, kBit };

// What the data part of a successful reply holds.
enum class ReplyShape : uint8_t {
  kNone,      // writes and remote commands: no data
  kWords,     // `words` words (batch and multi-block reads)
  kBits,      // `words` bit points
  kRandom,    // `words` words, then `dwords` double words
  kCpuModel,  // 3E/4E: 16 characters and a model code; 1E: a model code
  kLoopback,  // a count field, then `words` characters echoed
};

// Everything needed to frame and judge the reply to one request, without
// the request itself.
struct Expectation {
  FrameType frame = FrameType::k3E;
  Code code = Code::kBinary;
  // 3E/4E: the command and subcommand sent. 1E: the subheader sent; the
  // reply's is that plus 80.
  uint16_t command = 0;
  uint16_t subcommand = 0;
  uint16_t serial = 0;  // 4E only
  ReplyShape shape = ReplyShape::kNone;
  uint32_t words = 0;   // see ReplyShape
  uint32_t dwords = 0;  // see ReplyShape
  // The length of the data part on success: bytes in binary code,
  // characters in ASCII code.
  size_t data_length = 0;
};

// Bytes of a request that must never be shown (a remote password): a trace
// prints them masked.
struct Secret {
  size_t offset = 0;
  size_t size = 0;  // 0: the request holds no secret
};

struct EncodedRequest {
  std::vector<uint8_t> bytes;  // ASCII code: the characters, one per byte
  Expectation expect;
  Secret secret;
};

// Why an input was refused or a data part could not be read: a clear
// English sentence.
struct CodecError {
  std::string message;
};

// A value or a CodecError. Never throws for a refused input.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(CodecError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that a loop over a temporary's value() owns what it reads.
  T value() && { return std::get<0>(std::move(v_)); }
  // Only when !ok().
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, CodecError> v_;
};

// --- What a reply turns out to be ---------------------------------------

// A reply whose bytes cannot be the answer to the request: short, long,
// wrongly framed, or with fields that disagree.
struct Malformed {
  std::string message;
};

// The nine bytes a 3E/4E reply adds after an end code other than 0000.
struct ErrorInfo {
  uint8_t network = 0;
  uint8_t pc = 0;
  uint16_t module_io = 0;
  uint8_t station = 0;
  uint16_t command = 0;
  uint16_t subcommand = 0;
};

// The PLC answered and refused.
struct EndCodeFailure {
  uint16_t end_code = 0;
  std::optional<ErrorInfo> info;         // 3E/4E
  std::optional<uint8_t> abnormal_code;  // 1E end code 5B
  std::string message;                   // the code, its meaning and the information
};

// A 4E reply carrying another request's serial number.
struct NotOurs {
  uint16_t serial = 0;
};

// The PLC answered and succeeded. data points into the judged reply and is
// still in the frame's code.
struct ReplyData {
  std::span<const uint8_t> data;
};

using Judgement = std::variant<ReplyData, EndCodeFailure, NotOurs, Malformed>;

// TCP framing of a stream of received bytes.
struct NeedMore {
  size_t at_least = 0;  // bytes still to come before the first reply can be framed
};
struct Complete {
  size_t size = 0;  // the first reply is the first size bytes
};

using Framing = std::variant<NeedMore, Complete, Malformed>;

}  // namespace ravodur::frame

#endif  // RAVODUR_FRAME_MC_TYPES_H_
