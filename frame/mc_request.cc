/*
 * Encodes the device access and remote operation requests of the 1E, 3E and 4E frames in either
 * code, each with the Expectation its reply is later checked against. Each public encoder checks
 * its arguments first and refuses with a CodecError before writing anything: CheckDevice checks
 * the head's range, CheckUnit applies the unit, timer-status and double-word rules, and CheckCount
 * applies the frame's limits. 1E requests are written directly through FieldWriter and the e1
 * helpers. 3E/4E requests go through Request3E: its constructor writes the header with a zero
 * length, Device writes device fields, and Finish patches the length and attaches the Expectation,
 * so Finish must come last.
 */
#include "frame/mc_request.h"

#include <string>

#include "frame/ascii_hex.h"
#include "frame/bit_points.h"
#include "frame/e1_frame.h"
#include "frame/mc_fields.h"
#include "frame/request_3e.h"
#include "util/hex.h"

namespace ravodur::frame {

namespace {

using namespace detail;

// 3E/4E commands and their subcommands.
constexpr uint16_t kBatchRead = 0x0401;
constexpr uint16_t kBatchWrite = 0x1401;
constexpr uint16_t kRandomRead = 0x0403;
constexpr uint16_t kRandomWrite = 0x1402;
constexpr uint16_t kMultiBlockRead = 0x0406;
constexpr uint16_t kRemoteRun = 0x1001;
constexpr uint16_t kRemoteStop = 0x1002;
constexpr uint16_t kRemotePause = 0x1003;
constexpr uint16_t kRemoteReset = 0x1006;
constexpr uint16_t kCpuModel = 0x0101;
constexpr uint16_t kWordUnits = 0x0000;
constexpr uint16_t kBitUnits = 0x0001;
constexpr uint16_t kIqrWordUnits = 0x0002;
constexpr uint16_t kIqrBitUnits = 0x0003;

// 1E subheaders.
constexpr uint8_t k1EBatchReadBits = 0x00;
constexpr uint8_t k1EBatchReadWords = 0x01;
constexpr uint8_t k1EBatchWriteBits = 0x02;
constexpr uint8_t k1EBatchWriteWords = 0x03;
constexpr uint8_t k1ERandomWriteBits = 0x04;
constexpr uint8_t k1ERandomWriteWords = 0x05;
constexpr uint8_t k1ERemoteRun = 0x13;
constexpr uint8_t k1ERemoteStop = 0x14;
constexpr uint8_t k1ECpuModel = 0x15;

// An ASCII 3E/4E head is six digits in the device's base (iQ-R: eight).
constexpr int kAsciiHeadDigits = 6;
constexpr int kIqrAsciiHeadDigits = 8;
constexpr uint32_t kBinaryHeadMax = 0xFFFFFF;  // three bytes; iQ-R: four

bool Is1E(const FrameOptions& o) {
  return o.frame == FrameType::k1E;
}

std::string Frame(const FrameOptions& o) {
  return FrameName(o.frame);
}

// A device of 32-bit values read or written a word at a time would show
// half a value as if it were a whole one.
CodecError DwordOnly(const Device& d) {
  return Refuse(std::string(d.name) +
                " holds 32-bit values: it is reached only as double words (random read or "
                "write)");
}

// CPUs answer 4030/4031 to a long timer's contact or coil in batch,
// multi-block and random read, and in word entries of the random commands.
CodecError ThroughTimerStatus(const Device& d, const std::string& command) {
  // Dereferenced without a test: callers reach here only after TimerStatusBit(d) has given a
  // value.
  const StatusBit s = *TimerStatusBit(d);
  return Refuse(std::string(d.name) + " is not reached by " + command + ": it is read as bit " +
                std::to_string(s.bit) + " of the status word of " + std::string(s.timer->name) +
                " (a batch read of " + std::to_string(kLongTimerWords) +
                " words a timer) and written by random bit write");
}

// Bit units need a bit device; 1E reaches timer and counter contacts only
// in bit units.
std::optional<CodecError> CheckUnit(const FrameOptions& o, DeviceRef at, Unit unit) {
  const Device& d = *at.device;
  // The timer-status test comes first, so a contact or coil is pointed to its status word rather
  // than given a unit error.
  if (TimerStatusBit(d)) return ThroughTimerStatus(d, "batch access or word entries");
  if (unit == Unit::kBit && d.kind == DeviceKind::kWord)
    return Refuse(std::string(d.name) + " is a word device: it cannot be accessed in bit units");
  if (unit == Unit::kWord && d.dword) return DwordOnly(d);
  if (unit == Unit::kWord && Is1E(o) && (d.name == "TS" || d.name == "CS")) {
    return Refuse("1E reaches the contacts " + std::string(d.name) +
                  " only in bit units, not in word units");
  }
  return std::nullopt;
}

std::optional<CodecError> CheckBatch(const FrameOptions& o, const std::string& command,
                                     DeviceRef at, Unit unit, size_t points) {
  if (auto e = CheckDevice(o, at)) return e;
  if (auto e = CheckUnit(o, at, unit)) return e;
  const bool bits = unit == Unit::kBit;
  // 1E has one point limit for both units; 3E/4E limit bit points and words separately.
  const size_t max = Is1E(o) ? kMax1EPoints : bits ? kMaxBatchBits : kMaxBatchWords;
  return CheckCount(o, command, points, max, bits ? "bit points" : "words");
}

// The count byte of 1E: 00 stands for 256.
uint8_t CountByte(size_t n) {
  // Only the low byte is kept; e.g. 256 becomes 0x00 and 10 becomes 0x0A.
  return static_cast<uint8_t>(n & 0xFF);
}

// The size of the data a successful reply carries, in bytes or ASCII characters; FrameReply adds
// it to a 1E reply and CheckData compares it. E.g. 10 words in ASCII give 40; 2 words and 1 double
// word in binary give 8.
size_t DataLength(const Expectation& e) {
  const bool ascii = e.code == Code::kAscii;
  switch (e.shape) {
    case ReplyShape::kNone:
      return 0;
    case ReplyShape::kWords:
      return FieldWidth(e.code, 2 * size_t{e.words});
    case ReplyShape::kBits:
      // Binary packs two points a byte. ASCII writes a character a point;
      // 1E keeps the binary's whole bytes, so an odd count gains a '0'.
      if (!ascii) return (size_t{e.words} + 1) / 2;
      // E.g. 5 points give 3 bytes in binary, 5 characters in 3E/4E ASCII and 6 characters in 1E
      // ASCII.
      return e.frame == FrameType::k1E ? (size_t{e.words} + 1) / 2 * 2 : size_t{e.words};
    case ReplyShape::kRandom:
      return FieldWidth(e.code, 2 * size_t{e.words} + 4 * size_t{e.dwords});
    case ReplyShape::kLoopback:
      // Here e.words counts the echoed characters, which follow a count field; e.g. 3E ASCII with
      // 5 characters gives 4 + 5 = 9.
      return FieldWidth(e.code, e.frame == FrameType::k1E ? 1 : 2) + size_t{e.words};
    case ReplyShape::kCpuModel:
      // 3E/4E: 16 characters of name, in either code as they are, then the
      // model code. 1E: the model code alone.
      return (e.frame == FrameType::k1E ? 0 : 16) + FieldWidth(e.code, 2);
  }
  return 0;
}

// --- 1E --------------------------------------------------------------------

// Subheader, PC no., monitoring timer.
void Begin1E(FieldWriter& w, const FrameOptions& o, uint8_t subheader) {
  w.U8(subheader);
  w.U8(o.route.pc);
  w.U16(o.timer);
}

// A 1E request that is its header alone (remote RUN and STOP, CPU model).
EncodedRequest HeaderOnly1E(const FrameOptions& o, uint8_t subheader,
                            ReplyShape shape = ReplyShape::kNone) {
  EncodedRequest r;
  FieldWriter w(o.code, r.bytes);
  Begin1E(w, o, subheader);
  // A 1E Expectation stores the subheader as its command, which CheckFixed turns into the expected
  // reply code.
  r.expect = Expect(o, subheader, 0, shape);
  return r;
}

// The 6-byte device field: head (32 bits), then the device code. ASCII code
// writes it as one field, most significant digit first, so the device code
// comes first there ("4420" "00000064" for D100).
EncodedRequest Batch1E(const FrameOptions& o, uint8_t subheader, DeviceRef at, size_t points) {
  // Leaves r.expect unset; each caller fills it in with the shape its command's reply has.
  EncodedRequest r;
  FieldWriter w(o.code, r.bytes);
  e1::AppendHeader(w, {.code = subheader,
                       .pc = o.route.pc,
                       .timer = o.timer,
                       .head = at.head,
                       .device_code = at.device->code_1e,
                       .count = CountByte(points)});
  return r;
}

// Binary: a nibble a point, first point high, an odd count padded with 0.
// ASCII: a character a point; 1E pads an odd count with '0' as its binary
// pads a nibble.
void WriteBits(FieldWriter& w, const FrameOptions& o, const std::vector<bool>& bits) {
  if (o.code == Code::kAscii) {
    for (bool b : bits) w.Text(b ? "1" : "0");
    // E.g. the points 1, 0, 1 are written as "1010".
    if (Is1E(o) && bits.size() % 2 != 0) w.Text("0");
    return;
  }
  // AppendPoints packs the nibbles; the packed bytes are final and go out raw.
  std::vector<uint8_t> packed;
  AppendPoints(packed, bits);
  w.Raw(packed);
}

CodecError Lacks1E(const std::string& what) {
  return Refuse("1E has no " + what);
}

}  // namespace

namespace detail {

CodecError Refuse(std::string message) {
  return CodecError{std::move(message)};
}

std::string PointName(const FrameOptions& o, DeviceRef at) {
  return std::string(at.device->name) + util::BaseDigits(at.head, HeadBase(*at.device, o.xy));
}

std::optional<CodecError> CheckDevice(const FrameOptions& o, DeviceRef at) {
  if (at.device == nullptr) return Refuse("no device given");
  const Device& d = *at.device;
  if (Is1E(o)) {
    if (d.code_1e == 0) return Refuse("1E has no device " + std::string(d.name));
    return std::nullopt;  // the 32-bit head field holds every head
  }
  const bool iqr = o.series == Series::kIQR;
  if (!iqr && IsIqrOnly(d)) {
    return Refuse(std::string(d.name) +
                  " is an iQ-R device: only the iqr series setting can reach it (the series "
                  "is ql)");
  }
  const int digits = iqr ? kIqrAsciiHeadDigits : kAsciiHeadDigits;
  const uint32_t binary_max = iqr ? 0xFFFFFFFF : kBinaryHeadMax;
  // ASCII bounds the head by its number of digits in the device's base (six, iQ-R eight); binary
  // bounds it by three bytes, or by four on iQ-R.
  const uint32_t max =
      o.code == Code::kAscii ? MaxDigitsValue(HeadBase(d, o.xy), digits) : binary_max;
  if (at.head > max) {
    return Refuse("head " + PointName(o, at) + " is past the " + Frame(o) +
                  " head field (at most " + PointName(o, {&d, max}) + ")");
  }
  return std::nullopt;
}

std::optional<CodecError> CheckCount(const FrameOptions& o, const std::string& command, size_t n,
                                     size_t max, const std::string& what) {
  // Zero is refused for every command; the message names the frame whose limit applied.
  if (n == 0) return Refuse("a " + command + " needs at least one of its " + what);
  if (n > max) {
    return Refuse("a " + Frame(o) + " " + command + " carries at most " + std::to_string(max) +
                  " " + what + ", not " + std::to_string(n));
  }
  return std::nullopt;
}

Expectation Expect(const FrameOptions& o, uint16_t command, uint16_t subcommand, ReplyShape shape,
                   uint32_t words, uint32_t dwords) {
  Expectation e;
  e.frame = o.frame;
  e.code = o.code;
  e.command = command;
  e.subcommand = subcommand;
  // Only 4E replies carry a serial; other frames store 0, which Judge3E compares only for 4E.
  e.serial = o.frame == FrameType::k4E ? o.serial : 0;
  e.shape = shape;
  e.words = words;
  e.dwords = dwords;
  // Computed last, since DataLength reads the frame, code, shape and counts set above.
  e.data_length = DataLength(e);
  return e;
}

uint16_t DeviceSubcommand(const FrameOptions& o, Unit unit) {
  const bool bits = unit == Unit::kBit;
  // iQ-R requests take their own subcommands, 0002 and 0003, with the wider device fields that
  // Device writes for them.
  if (o.series == Series::kIQR) return bits ? kIqrBitUnits : kIqrWordUnits;
  return bits ? kBitUnits : kWordUnits;
}

Request3E::Request3E(const FrameOptions& o, uint16_t command, uint16_t subcommand)
    : o_(o), w_(o.code, r_.bytes) {
  // 4E adds the serial and two zero bytes after the subheader, and its reply echoes both.
  if (o.frame == FrameType::k4E) {
    w_.U8(0x54);
    w_.U8(0x00);
    w_.U16(o.serial);
    w_.U16(0x0000);
  } else {
    w_.U8(0x50);
    w_.U8(0x00);
  }
  w_.U8(o.route.network);
  w_.U8(o.route.pc);
  w_.U16(o.route.module_io);
  w_.U8(o.route.station);
  // Where the length field starts, kept for Finish to patch.
  length_at_ = w_.size();
  w_.U16(0);  // filled in by Finish
  // The timer, command and subcommand follow the length field and are counted in it.
  w_.U16(o.timer);
  w_.U16(command);
  w_.U16(subcommand);
}

void Request3E::Device(DeviceRef at) {
  const bool iqr = o_.series == Series::kIQR;
  if (o_.code == Code::kAscii) {
    // ASCII: the device code text, then the head as fixed-width digits in the base HeadBase
    // chooses.
    w_.Text(iqr ? AsciiIqrDeviceCode(*at.device) : AsciiDeviceCode(*at.device));
    w_.Digits(at.head, HeadBase(*at.device, o_.xy), iqr ? kIqrAsciiHeadDigits : kAsciiHeadDigits);
  } else if (iqr) {
    w_.U32(at.head);
    w_.U16(at.device->iqr_code);
  } else {
    w_.U24(at.head);
    w_.U8(at.device->code);
  }
}

EncodedRequest Request3E::Finish(Expectation expect) {
  // The length counts from just after its own field to the end. E.g. a Q/L binary batch read:
  // timer 2 + command 2 + subcommand 2 + device 4 + count 2 = 12.
  const size_t from = length_at_ + FieldWidth(o_.code, 2);
  w_.PatchU16(length_at_, static_cast<uint16_t>(w_.size() - from));
  r_.expect = expect;
  // r_ is moved out, so each Request3E is finished only once.
  return std::move(r_);
}

}  // namespace detail

Result<EncodedRequest> EncodeBatchRead(const FrameOptions& o, DeviceRef at, Unit unit,
                                       uint32_t points) {
  if (auto e = CheckBatch(o, "batch read", at, unit, points)) return *e;
  const bool bits = unit == Unit::kBit;
  const ReplyShape shape = bits ? ReplyShape::kBits : ReplyShape::kWords;
  if (Is1E(o)) {
    const uint8_t sub = bits ? k1EBatchReadBits : k1EBatchReadWords;
    EncodedRequest r = Batch1E(o, sub, at, points);
    // 1E stores the subheader as the command and 0 as the subcommand.
    r.expect = Expect(o, sub, 0, shape, points);
    return r;
  }
  const uint16_t sub = DeviceSubcommand(o, unit);
  Request3E r(o, kBatchRead, sub);
  r.Device(at);
  r.w().U16(static_cast<uint16_t>(points));
  return r.Finish(Expect(o, kBatchRead, sub, shape, points));
}

Result<EncodedRequest> EncodeBatchWriteWords(const FrameOptions& o, DeviceRef at,
                                             std::span<const uint16_t> words) {
  if (auto e = CheckBatch(o, "batch write", at, Unit::kWord, words.size())) return *e;
  if (Is1E(o)) {
    EncodedRequest r = Batch1E(o, k1EBatchWriteWords, at, words.size());
    FieldWriter w(o.code, r.bytes);
    for (uint16_t v : words) w.U16(v);
    r.expect = Expect(o, k1EBatchWriteWords, 0);
    return r;
  }
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kBatchWrite, sub);
  r.Device(at);
  r.w().U16(static_cast<uint16_t>(words.size()));
  for (uint16_t v : words) r.w().U16(v);
  return r.Finish(Expect(o, kBatchWrite, sub));
}

Result<EncodedRequest> EncodeBatchWriteBits(const FrameOptions& o, DeviceRef at,
                                            const std::vector<bool>& bits) {
  if (auto e = CheckBatch(o, "batch write", at, Unit::kBit, bits.size())) return *e;
  if (Is1E(o)) {
    EncodedRequest r = Batch1E(o, k1EBatchWriteBits, at, bits.size());
    FieldWriter w(o.code, r.bytes);
    WriteBits(w, o, bits);
    r.expect = Expect(o, k1EBatchWriteBits, 0);
    return r;
  }
  const uint16_t sub = DeviceSubcommand(o, Unit::kBit);
  Request3E r(o, kBatchWrite, sub);
  r.Device(at);
  r.w().U16(static_cast<uint16_t>(bits.size()));
  WriteBits(r.w(), o, bits);
  return r.Finish(Expect(o, kBatchWrite, sub));
}

Result<EncodedRequest> EncodeRandomRead(const FrameOptions& o, std::span<const DeviceRef> words,
                                        std::span<const DeviceRef> dwords) {
  if (Is1E(o)) return Lacks1E("random read");
  // Every device is checked before any other rule, which also refuses a null device before the
  // loops below dereference at.device.
  for (const auto& list : {words, dwords})
    for (const DeviceRef& at : list)
      if (auto e = CheckDevice(o, at)) return *e;
  for (const auto& list : {words, dwords})
    for (const DeviceRef& at : list)
      if (TimerStatusBit(*at.device)) return ThroughTimerStatus(*at.device, "random read");
  // Only the word list refuses 32-bit devices; the double-word list takes them.
  for (const DeviceRef& at : words)
    if (at.device->dword) return DwordOnly(*at.device);
  if (auto e = CheckCount(o, "random read", words.size() + dwords.size(), kMaxRandomPoints,
                          "word and double-word points"))
    return *e;
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kRandomRead, sub);
  // One count byte each, then every word device followed by every double-word device, the order in
  // which DecodeRandomRead reads the values back.
  r.w().U8(static_cast<uint8_t>(words.size()));
  r.w().U8(static_cast<uint8_t>(dwords.size()));
  for (const auto& list : {words, dwords})
    for (const DeviceRef& at : list) r.Device(at);
  return r.Finish(Expect(o, kRandomRead, sub, ReplyShape::kRandom,
                         static_cast<uint32_t>(words.size()),
                         static_cast<uint32_t>(dwords.size())));
}

Result<EncodedRequest> EncodeRandomWriteWords(const FrameOptions& o,
                                              std::span<const WordValue> words,
                                              std::span<const DwordValue> dwords) {
  // 1E random write takes words only; it is refused only when double words are actually given.
  if (Is1E(o) && !dwords.empty()) return Lacks1E("random write of double words");
  for (const WordValue& p : words) {
    if (auto e = CheckDevice(o, p.at)) return *e;
    if (auto e = CheckUnit(o, p.at, Unit::kWord)) return *e;
  }
  // Double-word entries skip CheckUnit, so 32-bit devices are taken here; timer status bits still
  // are not.
  for (const DwordValue& p : dwords) {
    if (auto e = CheckDevice(o, p.at)) return *e;
    if (TimerStatusBit(*p.at.device)) return ThroughTimerStatus(*p.at.device, "word entries");
  }
  const size_t n = words.size() + dwords.size();
  if (auto e = CheckCount(o, "random write", n, Is1E(o) ? kMax1EPoints : kMaxRandomPoints,
                          Is1E(o) ? "words" : "word and double-word points"))
    return *e;
  if (Is1E(o)) {
    EncodedRequest r;
    FieldWriter w(o.code, r.bytes);
    Begin1E(w, o, k1ERandomWriteWords);
    w.U8(CountByte(n));
    // In 1E a 00 byte follows the count before the entries.
    w.U8(0x00);
    for (const WordValue& p : words) {
      e1::AppendDevice(w, p.at.head, p.at.device->code_1e);
      w.U16(p.value);
    }
    r.expect = Expect(o, k1ERandomWriteWords, 0);
    return r;
  }
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kRandomWrite, sub);
  r.w().U8(static_cast<uint8_t>(words.size()));
  r.w().U8(static_cast<uint8_t>(dwords.size()));
  for (const WordValue& p : words) {
    r.Device(p.at);
    r.w().U16(p.value);
  }
  for (const DwordValue& p : dwords) {
    r.Device(p.at);
    r.w().U32(p.value);
  }
  return r.Finish(Expect(o, kRandomWrite, sub));
}

Result<EncodedRequest> EncodeRandomWriteBits(const FrameOptions& o,
                                             std::span<const BitValue> bits) {
  for (const BitValue& p : bits) {
    if (auto e = CheckDevice(o, p.at)) return *e;
    if (TimerStatusBit(*p.at.device)) continue;  // random bit write is their way in
    if (auto e = CheckUnit(o, p.at, Unit::kBit)) return *e;
  }
  // An empty list is refused here.
  if (auto e = CheckCount(o, "random write", bits.size(), Is1E(o) ? kMax1EPoints : kMaxRandomPoints,
                          "bit points"))
    return *e;
  if (Is1E(o)) {
    EncodedRequest r;
    FieldWriter w(o.code, r.bytes);
    Begin1E(w, o, k1ERandomWriteBits);
    w.U8(CountByte(bits.size()));
    w.U8(0x00);
    for (const BitValue& p : bits) {
      e1::AppendDevice(w, p.at.head, p.at.device->code_1e);
      w.U8(p.on ? 0x01 : 0x00);
    }
    r.expect = Expect(o, k1ERandomWriteBits, 0);
    return r;
  }
  const uint16_t sub = DeviceSubcommand(o, Unit::kBit);
  Request3E r(o, kRandomWrite, sub);
  // Bit random write has a single count byte and no double-word count.
  r.w().U8(static_cast<uint8_t>(bits.size()));
  // The iQ-R form carries each point's on/off as 2 bytes (ASCII: 4
  // characters); a CPU answers the 1-byte one with C061.
  const bool iqr = o.series == Series::kIQR;
  for (const BitValue& p : bits) {
    r.Device(p.at);
    if (iqr) {
      r.w().U16(p.on ? 0x0001 : 0x0000);
    } else {
      r.w().U8(p.on ? 0x01 : 0x00);
    }
  }
  return r.Finish(Expect(o, kRandomWrite, sub));
}

Result<EncodedRequest> EncodeMultiBlockRead(const FrameOptions& o,
                                            std::span<const Block> word_blocks,
                                            std::span<const Block> bit_blocks) {
  if (Is1E(o)) return Lacks1E("multi-block read");
  size_t points = 0;
  // Word blocks must name word devices and bit blocks bit devices; each block's points are counted
  // as words against kMaxBlockWords, bit blocks included.
  for (const auto& [blocks, kind] :
       {std::pair{word_blocks, DeviceKind::kWord}, std::pair{bit_blocks, DeviceKind::kBit}}) {
    for (const Block& b : blocks) {
      if (auto e = CheckDevice(o, b.head)) return *e;
      if (b.head.device->kind != kind) {
        return Refuse(std::string(b.head.device->name) + " is a " +
                      (kind == DeviceKind::kWord ? "bit device: it belongs in a bit block"
                                                 : "word device: it belongs in a word block"));
      }
      if (b.head.device->dword) return DwordOnly(*b.head.device);
      if (TimerStatusBit(*b.head.device))
        return ThroughTimerStatus(*b.head.device, "multi-block read");
      if (b.points == 0) return Refuse("a block of a multi-block read needs at least one word");
      points += b.points;
    }
  }
  // Two limits apply: the number of blocks, then their total words.
  if (auto e = CheckCount(o, "multi-block read", word_blocks.size() + bit_blocks.size(), kMaxBlocks,
                          "blocks"))
    return *e;
  if (auto e = CheckCount(o, "multi-block read", points, kMaxBlockWords, "words")) return *e;
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kMultiBlockRead, sub);
  // Word blocks come before bit blocks both in the counts and in the entries; the reply is decoded
  // as one list of all their words.
  r.w().U8(static_cast<uint8_t>(word_blocks.size()));
  r.w().U8(static_cast<uint8_t>(bit_blocks.size()));
  for (const auto& blocks : {word_blocks, bit_blocks}) {
    for (const Block& b : blocks) {
      r.Device(b.head);
      r.w().U16(b.points);
    }
  }
  return r.Finish(
      Expect(o, kMultiBlockRead, sub, ReplyShape::kWords, static_cast<uint32_t>(points)));
}

Result<EncodedRequest> EncodeLongTimerRead(const FrameOptions& o, DeviceRef timer,
                                           uint32_t timers) {
  if (Is1E(o)) return Lacks1E("long timers");
  if (auto e = CheckDevice(o, timer)) return *e;
  const std::string name(timer.device->name);
  // Only a long timer's current value is accepted as the start; the read covers whole timers from
  // there.
  if (name != "LTN" && name != "LSTN")
    return Refuse(name + " is not a long timer's current value (LTN or LSTN)");
  // The timer limit is the batch word limit divided by the words each timer takes, so the word
  // count below stays within one batch read.
  if (auto e = CheckCount(o, "batch read of long timers", timers, kMaxBatchWords / kLongTimerWords,
                          "timers"))
    return *e;
  const uint32_t words = timers * kLongTimerWords;
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kBatchRead, sub);
  r.Device(timer);
  r.w().U16(static_cast<uint16_t>(words));
  // Decoded by DecodeWords, or by DecodeTimerStatus for the coil or contact flags.
  return r.Finish(Expect(o, kBatchRead, sub, ReplyShape::kWords, words));
}

// Remote operation data: 0001, or 0003 to force.
Result<EncodedRequest> EncodeRemoteRun(const FrameOptions& o, bool force, ClearMode clear) {
  if (Is1E(o)) {
    // 1E's remote RUN is its header alone, so it carries neither force nor a clear mode.
    if (force || clear != ClearMode::kNone) return Lacks1E("forced remote RUN or clear mode");
    return HeaderOnly1E(o, k1ERemoteRun);
  }
  Request3E r(o, kRemoteRun, 0x0000);
  // Mode 0001, or 0003 to force, then the clear mode byte and a 00 byte.
  r.w().U16(force ? 0x0003 : 0x0001);
  r.w().U8(static_cast<uint8_t>(clear));
  r.w().U8(0x00);
  return r.Finish(Expect(o, kRemoteRun, 0x0000));
}

Result<EncodedRequest> EncodeRemoteStop(const FrameOptions& o) {
  if (Is1E(o)) return HeaderOnly1E(o, k1ERemoteStop);
  Request3E r(o, kRemoteStop, 0x0000);
  r.w().U16(0x0001);
  return r.Finish(Expect(o, kRemoteStop, 0x0000));
}

Result<EncodedRequest> EncodeRemotePause(const FrameOptions& o, bool force) {
  if (Is1E(o)) return Lacks1E("remote PAUSE");
  Request3E r(o, kRemotePause, 0x0000);
  r.w().U16(force ? 0x0003 : 0x0001);
  return r.Finish(Expect(o, kRemotePause, 0x0000));
}

Result<EncodedRequest> EncodeRemoteReset(const FrameOptions& o) {
  if (Is1E(o)) return Lacks1E("remote RESET");
  Request3E r(o, kRemoteReset, 0x0000);
  r.w().U16(0x0001);
  return r.Finish(Expect(o, kRemoteReset, 0x0000));
}

Result<EncodedRequest> EncodeReadCpuModel(const FrameOptions& o) {
  // 1E asks for the model with the header alone, and its reply holds the model code with no name.
  if (Is1E(o)) return HeaderOnly1E(o, k1ECpuModel, ReplyShape::kCpuModel);
  Request3E r(o, kCpuModel, 0x0000);
  return r.Finish(Expect(o, kCpuModel, 0x0000, ReplyShape::kCpuModel));
}

}  // namespace ravodur::frame
