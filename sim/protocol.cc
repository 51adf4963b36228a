/*
 * Forms the dispatch layer of the simulated PLC. The HandleRequest overloads wrap the caller's
 * memory or Plc in a PlcRef and send 1E requests to Handle1E and 3E/4E requests to HandleMc.
 * CutRequest splits stream framing along the same line. GetWord and SetWord map 16 points of a bit
 * device onto one word, and BumpReplyCode alters the first code of a finished reply for fault
 * tests.
 */
#include "sim/protocol.h"

#include "sim/frames.h"

namespace ravodur::sim {

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::kRun:
      return "RUN";
    case RunState::kStop:
      return "STOP";
    case RunState::kPause:
      return "PAUSE";
  }
  return "?";
}

const char* SeriesName(Series series) {
  return series == Series::kIQR ? "iqr" : "ql";
}

uint16_t GetWord(const DeviceMemory& memory, const Device& d, uint32_t point) {
  if (!d.is_bit) return memory.Word(d, point);
  uint16_t v = 0;
  // Bit b of the word is point + b: from point 8 with points 8 and 10 on, v is 0x0005.
  for (uint32_t b = 0; b < 16; ++b) v = static_cast<uint16_t>(v | memory.Bit(d, point + b) << b);
  return v;
}

void SetWord(DeviceMemory& memory, const Device& d, uint32_t point, uint16_t value) {
  if (!d.is_bit) return memory.SetWord(d, point, value);
  for (uint32_t b = 0; b < 16; ++b) memory.SetBit(d, point + b, (value >> b) & 1);
}

std::vector<uint8_t> HandleRequest(const uint8_t* request, size_t size, DeviceMemory& memory,
                                   const Profile& profile) {
  // A local state, so any remote run or stop the request asks for is lost on return. Extras and
  // session stay null, so the PLC acts as a Q/L one with no password.
  RunState run = RunState::kRun;
  return Handle1E(Code::kBinary, request, size, PlcRef{memory, profile, run}, -1);
}

std::vector<uint8_t> HandleRequest(Frame frame, Code code, const uint8_t* request, size_t size,
                                   Plc& plc, int forced_end_code, Session* session) {
  // Stands in for a null session; it lives only for this call, so an unlock it records is dropped.
  Session none;
  const PlcRef ref{plc.memory, plc.profile, plc.run, &plc.extras, session ? session : &none};
  if (frame == Frame::k1E) return Handle1E(code, request, size, ref, forced_end_code);
  return HandleMc(frame, code, request, size, ref, forced_end_code);
}

StreamCut CutRequest(Frame frame, Code code, const uint8_t* bytes, size_t size, Series series) {
  return frame == Frame::k1E ? CutRequest1E(code, bytes, size)
                             : CutRequestMc(frame, code, bytes, size, series);
}

void BumpReplyCode(Code code, std::vector<uint8_t>& reply) {
  if (code == Code::kBinary) {
    if (!reply.empty()) reply[0] = static_cast<uint8_t>(reply[0] + 1);
    return;
  }
  // The first two characters are the code's hex digits.
  FieldReader in(reply.data(), reply.size(), code);
  // Reads a one-byte field, which in ASCII is two hex characters; a reply whose first two
  // characters are not hex is left as it is.
  const uint32_t first = in.Number(1);
  if (!in.ok()) return;
  FieldWriter out(code);
  // The & 0xFF wraps FF to 00, as the uint8_t cast does in the binary branch.
  out.Number(1, (first + 1) & 0xFF);
  reply[0] = out.bytes()[0];
  reply[1] = out.bytes()[1];
}

}  // namespace ravodur::sim
