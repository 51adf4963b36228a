/*
 * Frames and judges MC replies against the Expectation stored when the request was encoded.
 * FrameReply only decides how many bytes the first reply takes: from the length field in 3E/4E, or
 * in 1E from the end code and e.data_length. JudgeReply then reads one whole reply. Both call
 * CheckFixed first, which compares the subheader (and 4E's zero bytes) as far as the bytes reach,
 * so a wrong start is refused as soon as it arrives. Judge1E or Judge3E then walks the header and
 * end code, followed by either the data, which CheckData checks, or the failure's trailing fields.
 */
#include "frame/mc_reply.h"

#include <algorithm>
#include <string>
#include <vector>

#include "frame/ascii_hex.h"
#include "frame/end_codes.h"
#include "frame/mc_data.h"
#include "frame/mc_fields.h"
#include "util/hex.h"

namespace ravodur::frame {

namespace {

// A 3E reply up to and including its length field: subheader (2), network
// no., PC no., module I/O no. (2), station no., length (2). 4E adds the
// serial number (2) and two zero bytes after the subheader.
constexpr size_t k3EHeader = 9;
constexpr size_t k4EHeader = 13;
constexpr size_t kEndCode = 2;
// The error information after a non-zero 3E/4E end code: network, PC, module I/O (2), station,
// command (2) and subcommand (2), 9 bytes.
constexpr size_t kErrorInfo = 9;
// 1E: subheader and end code; after end code 5B, the abnormal code and 00.
constexpr size_t k1EHead = 2;
constexpr size_t k1EAbnormal = 2;
constexpr uint8_t k1EAbnormalEndCode = 0x5B;
// The longest data part any request asks for: 7,168 bit points, two a byte
// in binary code and one a character in ASCII code.
constexpr size_t kMaxDataBinary = 3584;
constexpr size_t kMaxDataAscii = 7168;

// A run of bytes every reply to the request has at offset.
struct Fixed {
  size_t offset;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Field8(Code code, uint8_t value) {
  std::vector<uint8_t> out;
  FieldWriter(code, out).U8(value);
  return out;
}

// The bytes every reply to e must start with. 3E replies begin D0 00 and 4E replies D4 00, with 00
// 00 after the serial at byte 4 (ASCII: character 8).
std::vector<Fixed> FixedParts(const Expectation& e) {
  const size_t w = FieldWidth(e.code, 1);
  auto two = [&](uint8_t a, uint8_t b) {
    std::vector<uint8_t> out = Field8(e.code, a);
    const auto second = Field8(e.code, b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
  };
  switch (e.frame) {
    case FrameType::k1E:
      // The 1E reply code is the request's subheader with bit 7 set; e.g. subheader 01 is answered
      // by 81.
      return {{0, Field8(e.code, static_cast<uint8_t>(e.command | 0x80))}};
    case FrameType::k3E:
      return {{0, two(0xD0, 0x00)}};
    case FrameType::k4E:
      return {{0, two(0xD4, 0x00)}, {4 * w, two(0x00, 0x00)}};
  }
  return {};
}

uint8_t Upper(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Bytes as a reader of the trace would write them: hex pairs in binary
// code, the characters in ASCII code.
std::string Show(Code code, std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    // Printable characters in ASCII code show as themselves; any other byte, and every binary
    // byte, shows as two hex digits, separated by spaces only in binary.
    if (code == Code::kAscii && b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      if (!out.empty() && code == Code::kBinary) out += ' ';
      out += util::PaddedHex(b, 2);
    }
  }
  return out;
}

// Whether the fixed parts of the reply, as far as bytes reaches, are right.
std::optional<std::string> CheckFixed(const Expectation& e, std::span<const uint8_t> bytes) {
  for (const Fixed& f : FixedParts(e)) {
    // Only the bytes received so far are compared, so a wrong start is refused before the header
    // is complete; a part beyond them is skipped.
    if (bytes.size() <= f.offset) break;
    const auto got = bytes.subspan(f.offset, std::min(f.bytes.size(), bytes.size() - f.offset));
    for (size_t i = 0; i < got.size(); ++i) {
      // In ASCII code a received lower-case letter is upper-cased before the comparison.
      const bool same = e.code == Code::kAscii ? Upper(got[i]) == f.bytes[i] : got[i] == f.bytes[i];
      if (same) continue;
      // The only fixed part of a 1E reply is its reply code, so the message names the subheader it
      // should answer.
      if (e.frame == FrameType::k1E) {
        return "the reply code is " + Show(e.code, got) + ", not " + Show(e.code, f.bytes) +
               " (the answer to subheader " + util::PaddedHex(e.command, 2) + ")";
      }
      return std::string("not a ") + FrameName(e.frame) + " reply: " + Show(e.code, f.bytes) +
             " expected at byte " + std::to_string(f.offset) + ", got " + Show(e.code, got);
    }
  }
  return std::nullopt;
}

size_t HeaderLength(const Expectation& e) {
  return FieldWidth(e.code, e.frame == FrameType::k4E ? k4EHeader : k3EHeader);
}

std::string Units(Code code) {
  return code == Code::kAscii ? " characters" : " bytes";
}

Malformed BadHex(const char* where) {
  return Malformed{std::string("the reply's ") + where + " is not ASCII hex"};
}

Judgement Judge1E(const Expectation& e, std::span<const uint8_t> reply) {
  const size_t w = FieldWidth(e.code, 1);
  // At least the reply code and end code (ASCII: 4 characters).
  if (reply.size() < k1EHead * w) {
    return Malformed{"the reply is " + std::to_string(reply.size()) + Units(e.code) +
                     ", shorter than a 1E reply code and end code"};
  }
  FieldReader r(e.code, reply);
  // The reply code's value was compared by CheckFixed; here it is only read past.
  if (!r.U8()) return BadHex("reply code");
  const auto end = r.U8();
  if (!end) return BadHex("end code");
  // End code 00: everything after it is data, checked against the request by CheckData.
  if (*end == 0x00) {
    const auto data = *r.Raw(r.remaining());
    if (auto problem = CheckData(e, data)) return Malformed{*problem};
    return ReplyData{data};
  }
  // Only end code 5B carries more, its abnormal code and a 00 byte (ASCII: 4 characters); any
  // other end code must end the reply.
  const size_t after = *end == k1EAbnormalEndCode ? k1EAbnormal * w : 0;
  if (r.remaining() != after) {
    return Malformed{"end code " + util::PaddedHex(*end, 2) + " is followed by " +
                     std::to_string(r.remaining()) + Units(e.code) + ", not " +
                     std::to_string(after)};
  }
  EndCodeFailure failure;
  failure.end_code = *end;
  if (after != 0) {
    const auto abnormal = r.U8();
    const auto zero = r.U8();
    if (!abnormal || !zero) return BadHex("abnormal code");
    if (*zero != 0)
      return Malformed{"the abnormal code is followed by " + util::PaddedHex(*zero, 2)};
    failure.abnormal_code = *abnormal;
  }
  failure.message = DescribeEndCode(e.frame, *end, std::nullopt, failure.abnormal_code);
  return failure;
}

Judgement Judge3E(const Expectation& e, std::span<const uint8_t> reply) {
  const size_t header = HeaderLength(e);
  const size_t end_width = FieldWidth(e.code, kEndCode);
  if (reply.size() < header + end_width) {
    return Malformed{"the reply is " + std::to_string(reply.size()) + Units(e.code) +
                     ", shorter than a " + FrameName(e.frame) + " reply header and end code (" +
                     std::to_string(header + end_width) + ")"};
  }
  FieldReader r(e.code, reply);
  // Raw only advances past fields already verified; its result is not needed.
  r.Raw(FieldWidth(e.code, 2));  // the subheader, checked by CheckFixed
  if (e.frame == FrameType::k4E) {
    const auto serial = r.U16();
    if (!serial) return BadHex("serial number");
    // A 4E reply with another serial answers another request in flight, so it is reported as
    // NotOurs, not as malformed.
    if (*serial != e.serial) return NotOurs{*serial};
    r.Raw(FieldWidth(e.code, 2));  // 00 00, checked by CheckFixed
  }
  const auto network = r.U8(), pc = r.U8();
  const auto module_io = r.U16();
  const auto station = r.U8();
  const auto length = r.U16();
  if (!network || !pc || !module_io || !station || !length) return BadHex("header");
  // The length counts everything after its own field: the end code plus the data or error
  // information. E.g. a binary read of 2 words gives 2 + 4 = 6.
  if (*length != r.remaining()) {
    return Malformed{"the reply's length field says " + std::to_string(*length) + Units(e.code) +
                     " follow it, but " + std::to_string(r.remaining()) + " do"};
  }
  const auto end = r.U16();
  if (!end) return BadHex("end code");
  if (*end == 0) {
    const auto data = *r.Raw(r.remaining());
    if (auto problem = CheckData(e, data)) return Malformed{*problem};
    return ReplyData{data};
  }
  // A failure must be followed by exactly its error information (ASCII: 18 characters).
  const size_t info_width = FieldWidth(e.code, kErrorInfo);
  if (r.remaining() != info_width) {
    return Malformed{"end code " + util::PaddedHex(*end, 4) + " is followed by " +
                     std::to_string(r.remaining()) + Units(e.code) + ", not the " +
                     std::to_string(info_width) + " of its error information"};
  }
  const auto i_network = r.U8(), i_pc = r.U8();
  const auto i_module_io = r.U16();
  const auto i_station = r.U8();
  const auto i_command = r.U16(), i_subcommand = r.U16();
  if (!i_network || !i_pc || !i_module_io || !i_station || !i_command || !i_subcommand)
    return BadHex("error information");
  const ErrorInfo info{*i_network, *i_pc, *i_module_io, *i_station, *i_command, *i_subcommand};
  EndCodeFailure failure;
  failure.end_code = *end;
  failure.info = info;
  failure.message = DescribeEndCode(e.frame, *end, info, std::nullopt);
  return failure;
}

}  // namespace

Framing FrameReply(const Expectation& e, std::span<const uint8_t> received) {
  if (auto problem = CheckFixed(e, received)) return Malformed{*problem};
  const size_t w = FieldWidth(e.code, 1);
  size_t total = 0;
  if (e.frame == FrameType::k1E) {
    // Until the end code has arrived, a 1E reply's length is unknown.
    if (received.size() < k1EHead * w) return NeedMore{k1EHead * w - received.size()};
    FieldReader r(e.code, received);
    r.U8();
    const auto end = r.U8();
    if (!end) return BadHex("end code");
    total = k1EHead * w;
    // E.g. a binary 1E read of 3 words that succeeds takes 2 + 6 = 8 bytes.
    if (*end == 0x00) total += e.data_length;
    if (*end == k1EAbnormalEndCode) total += k1EAbnormal * w;
  } else {
    const size_t header = HeaderLength(e);
    // Only the length field is read, so any Expectation of the same frame and code frames a 3E/4E
    // reply.
    if (received.size() < header) return NeedMore{header - received.size()};
    const size_t end_width = FieldWidth(e.code, kEndCode);
    // The length field is the header's last 2-byte field; kEndCode only lends its width.
    const auto length = FieldReader(e.code, received.subspan(header - end_width)).U16();
    if (!length) return BadHex("length field");
    const size_t max = end_width + (e.code == Code::kAscii ? kMaxDataAscii : kMaxDataBinary);
    // The length is bounded before it is trusted; in binary a reply's length field lies between 2
    // and 2 + 3584 = 3586.
    if (*length < end_width || *length > max) {
      return Malformed{"the reply's length field says " + std::to_string(*length) + Units(e.code) +
                       " follow it; a reply has " + std::to_string(end_width) + " to " +
                       std::to_string(max)};
    }
    total = header + *length;
  }
  // Bytes past total belong to the next reply and are left to the caller.
  if (received.size() < total) return NeedMore{total - received.size()};
  return Complete{total};
}

std::optional<uint16_t> PeekSerial(std::span<const uint8_t> bytes) {
  // Binary: D4 00 followed by the serial, low byte first; e.g. D4 00 34 12 gives 0x1234.
  if (bytes.size() >= 4 && bytes[0] == 0xD4 && bytes[1] == 0x00)
    return static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
  // ASCII: "D400" followed by four hex characters, most significant first; here only the D is
  // compared without regard to case.
  if (bytes.size() >= 8 && Upper(bytes[0]) == 'D' && bytes[1] == '4' && bytes[2] == '0' &&
      bytes[3] == '0') {
    const auto serial = ParseHex(bytes.subspan(4, 4));
    if (serial) return static_cast<uint16_t>(*serial);
  }
  return std::nullopt;
}

Judgement JudgeReply(const Expectation& e, std::span<const uint8_t> reply) {
  if (auto problem = CheckFixed(e, reply)) return Malformed{*problem};
  return e.frame == FrameType::k1E ? Judge1E(e, reply) : Judge3E(e, reply);
}

}  // namespace ravodur::frame
