// The parts every 3E/4E encoder shares: the request being written, the
// checks of its devices and counts, and the Expectation of its reply. For
// the encoders of this folder only.
#ifndef RAVODUR_FRAME_REQUEST_3E_H_
#define RAVODUR_FRAME_REQUEST_3E_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/mc_fields.h"
#include "frame/mc_types.h"

namespace ravodur::frame::detail {

CodecError Refuse(std::string message);

// "X1F", "D100": the head written as the user writes it.
std::string PointName(const FrameOptions& o, DeviceRef at);

// A device the frame and series have, with a head its field can hold.
std::optional<CodecError> CheckDevice(const FrameOptions& o, DeviceRef at);

// Between one and max items of what (a plural: "words", "bit points").
std::optional<CodecError> CheckCount(const FrameOptions& o, const std::string& command, size_t n,
                                     size_t max, const std::string& what);

Expectation Expect(const FrameOptions& o, uint16_t command, uint16_t subcommand,
                   ReplyShape shape = ReplyShape::kNone, uint32_t words = 0, uint32_t dwords = 0);

// The subcommand of a device access command in o's series: the Q/L one
// (0000 words, 0001 bits) or the iQ-R one (0002, 0003).
uint16_t DeviceSubcommand(const FrameOptions& o, Unit unit);

// A 3E/4E request being written: the header up to the subcommand now, the
// request data length once the rest is written.
class Request3E {
 public:
  Request3E(const FrameOptions& o, uint16_t command, uint16_t subcommand);

  FieldWriter& w() { return w_; }

  // Q/L binary: number (3 bytes), code (1). Q/L ASCII: the code as two
  // characters, the number as six digits in the device's base. iQ-R binary:
  // number (4 bytes), code (2). iQ-R ASCII: code as four characters, number
  // as eight digits.
  void Device(DeviceRef at);

  // Marks what was written since `from` as secret.
  void MarkSecret(size_t from) { r_.secret = {from, w_.size() - from}; }

  // The request data length counts from the monitoring timer to the end.
  EncodedRequest Finish(Expectation expect);

 private:
  const FrameOptions& o_;
  EncodedRequest r_;
  FieldWriter w_;
  size_t length_at_ = 0;
};

}  // namespace ravodur::frame::detail

#endif  // RAVODUR_FRAME_REQUEST_3E_H_
