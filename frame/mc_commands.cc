/*
 * Encodes the buffer memory, remote password, loopback, error clear and monitor requests, and
 * decodes the loopback reply. Each encoder first runs a check that returns a CodecError to refuse
 * the request. It then writes the body through Request3E and finishes with an Expectation of the
 * reply's shape. The 1E loopback is written directly with a FieldWriter. DecodeLoopback checks a
 * reply against the Expectation the loopback encoder returned.
 */
#include "frame/mc_commands.h"

#include <string>

#include "frame/mc_fields.h"
#include "frame/request_3e.h"
#include "util/hex.h"

namespace ravodur::frame {

namespace {

using namespace detail;

constexpr uint16_t kModuleBufferRead = 0x0601;
constexpr uint16_t kModuleBufferWrite = 0x1601;
constexpr uint16_t kUnlock = 0x1630;
constexpr uint16_t kLock = 0x1631;
constexpr uint16_t kLoopback = 0x0619;
constexpr uint16_t kErrorClear = 0x1617;
constexpr uint16_t kMonitorRegister = 0x0801;
constexpr uint16_t kMonitor = 0x0802;
constexpr uint8_t k1ELoopback = 0x16;

// Refuses the command for 1E frames and passes it for 3E and 4E, naming the command in the
// message.
std::optional<CodecError> Only3E4E(const FrameOptions& o, const std::string& what) {
  if (o.frame == FrameType::k1E) return Refuse("1E has no " + what);
  return std::nullopt;
}

std::optional<CodecError> CheckBuffer(const FrameOptions& o, ModuleBuffer at, size_t words,
                                      const std::string& command) {
  if (auto e = Only3E4E(o, command)) return e;
  // The module number field takes at most FFF: U1000 is refused.
  if (at.module > 0x0FFF) {
    return Refuse("module U" + util::PaddedHex(at.module, 3) +
                  " is past the module number field (at most UFFF)");
  }
  // The sum below is taken in 64 bits so that it cannot wrap. Keeping it at or below 0x7FFFFFFF
  // words lets BufferFields' doubled byte address fit 32 bits.
  if (auto e = CheckCount(o, command, words, kMaxModuleBufferWords, "words")) return e;
  // The request carries byte addresses in 32 bits.
  if (uint64_t{at.address} + words > 0x7FFFFFFF)
    return Refuse("buffer address G" + std::to_string(at.address) + " is past the address field");
  return std::nullopt;
}

void BufferFields(Request3E& r, ModuleBuffer at, size_t words) {
  // Address and length are sent in bytes: G100 with 3 words sends address 200 and length 6.
  r.w().U32(at.address * 2);
  r.w().U16(static_cast<uint16_t>(words * 2));
  r.w().U16(at.module);
}

std::optional<CodecError> CheckPassword(const FrameOptions& o, std::string_view password) {
  if (auto e = Only3E4E(o, "remote password")) return e;
  // Each character must be 21 to 7E hex, so spaces, control characters and bytes above 7E are
  // refused.
  for (char c : password) {
    if (c < 0x21 || c > 0x7E)
      return Refuse("a remote password holds printable ASCII characters only, without blanks");
  }
  // iQ-R passwords have 6 to 32 characters; every other series takes exactly 4.
  if (o.series == Series::kIQR) {
    if (password.size() < 6 || password.size() > 32)
      return Refuse("an iQ-R remote password has 6 to 32 characters, not " +
                    std::to_string(password.size()));
  } else if (password.size() != 4) {
    return Refuse("a Q/L remote password has 4 characters, not " + std::to_string(password.size()) +
                  " (an iQ-R CPU needs the iqr series)");
  }
  return std::nullopt;
}

Result<EncodedRequest> Password(const FrameOptions& o, uint16_t command,
                                std::string_view password) {
  if (auto e = CheckPassword(o, password)) return *e;
  Request3E r(o, command, 0x0000);
  r.w().U16(static_cast<uint16_t>(password.size()));
  // The writer's size is taken before the text, so the mark starts at the password's first byte
  // and leaves the length field unmarked.
  const size_t from = r.w().size();
  r.w().Text(password);
  r.MarkSecret(from);
  return r.Finish(Expect(o, command, 0x0000));
}

std::optional<CodecError> CheckPoints(const FrameOptions& o, std::span<const DeviceRef> words,
                                      std::span<const DeviceRef> dwords) {
  // Every device is checked before the timer and double-word rules, so a bad device anywhere is
  // reported first.
  for (const auto& list : {words, dwords})
    for (const DeviceRef& at : list)
      if (auto e = CheckDevice(o, at)) return e;
  for (const auto& list : {words, dwords}) {
    for (const DeviceRef& at : list) {
      // Long timer contacts and coils (LTS, LTC, LSTS, LSTC) are refused here.
      if (TimerStatusBit(*at.device)) {
        return Refuse(std::string(at.device->name) +
                      " is not reached by monitor registration: CPUs refuse it as a word "
                      "entry; read it as bits");
      }
    }
  }
  for (const DeviceRef& at : words) {
    if (at.device->dword)
      return Refuse(std::string(at.device->name) +
                    " holds 32-bit values: register it among the double words");
  }
  // Words and double words together are capped at 192 points.
  return CheckCount(o, "monitor registration", words.size() + dwords.size(), 192,
                    "word and double-word points");
}

}  // namespace

Result<EncodedRequest> EncodeModuleBufferRead(const FrameOptions& o, ModuleBuffer at,
                                              uint32_t words) {
  if (auto e = CheckBuffer(o, at, words, "buffer memory read")) return *e;
  Request3E r(o, kModuleBufferRead, 0x0000);
  BufferFields(r, at, words);
  return r.Finish(Expect(o, kModuleBufferRead, 0x0000, ReplyShape::kWords, words));
}

Result<EncodedRequest> EncodeModuleBufferWrite(const FrameOptions& o, ModuleBuffer at,
                                               std::span<const uint16_t> words) {
  if (auto e = CheckBuffer(o, at, words.size(), "buffer memory write")) return *e;
  Request3E r(o, kModuleBufferWrite, 0x0000);
  BufferFields(r, at, words.size());
  for (uint16_t v : words) r.w().U16(v);
  return r.Finish(Expect(o, kModuleBufferWrite, 0x0000));
}

Result<EncodedRequest> EncodeRemoteUnlock(const FrameOptions& o, std::string_view password) {
  return Password(o, kUnlock, password);
}

Result<EncodedRequest> EncodeRemoteLock(const FrameOptions& o, std::string_view password) {
  return Password(o, kLock, password);
}

Result<EncodedRequest> EncodeLoopback(const FrameOptions& o, std::string_view data) {
  const bool e1 = o.frame == FrameType::k1E;
  // 1E and 3E/4E have separate character limits.
  if (auto e = CheckCount(o, "loopback test", data.size(),
                          e1 ? kMax1ELoopbackChars : kMaxLoopbackChars, "characters"))
    return *e;
  // Only upper-case hex digits pass; "0a" is refused.
  for (char c : data) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return Refuse("loopback data is the characters 0-9 and A-F only");
  }
  if (e1) {
    // The 1E body is the subheader 16, PC No., timer, a one-byte character count, then the text.
    EncodedRequest r;
    FieldWriter w(o.code, r.bytes);
    w.U8(k1ELoopback);
    w.U8(o.route.pc);
    w.U16(o.timer);
    w.U8(static_cast<uint8_t>(data.size()));
    w.Text(data);
    r.expect = Expect(o, k1ELoopback, 0, ReplyShape::kLoopback, static_cast<uint32_t>(data.size()));
    return r;
  }
  Request3E r(o, kLoopback, 0x0000);
  r.w().U16(static_cast<uint16_t>(data.size()));
  r.w().Text(data);
  return r.Finish(
      Expect(o, kLoopback, 0x0000, ReplyShape::kLoopback, static_cast<uint32_t>(data.size())));
}

Result<EncodedRequest> EncodeErrorClear(const FrameOptions& o) {
  if (auto e = Only3E4E(o, "error clear")) return *e;
  Request3E r(o, kErrorClear, 0x0000);
  return r.Finish(Expect(o, kErrorClear, 0x0000));
}

Result<EncodedRequest> EncodeMonitorRegister(const FrameOptions& o,
                                             std::span<const DeviceRef> words,
                                             std::span<const DeviceRef> dwords) {
  if (auto e = Only3E4E(o, "monitor registration")) return *e;
  if (auto e = CheckPoints(o, words, dwords)) return *e;
  // The word-unit subcommand depends on the options, and the reply must carry the same one.
  const uint16_t sub = DeviceSubcommand(o, Unit::kWord);
  Request3E r(o, kMonitorRegister, sub);
  // Each count is sent in one byte; CheckPoints caps their sum at 192, so each count fits.
  r.w().U8(static_cast<uint8_t>(words.size()));
  r.w().U8(static_cast<uint8_t>(dwords.size()));
  // Word entries come first and double-word entries second, in the order of the two counts.
  for (const auto& list : {words, dwords})
    for (const DeviceRef& at : list) r.Device(at);
  return r.Finish(Expect(o, kMonitorRegister, sub));
}

Result<EncodedRequest> EncodeMonitor(const FrameOptions& o, uint32_t words, uint32_t dwords) {
  if (auto e = Only3E4E(o, "monitor")) return *e;
  // The counts come from an earlier registration; the reply is read as a random read of that many
  // words and double words.
  if (words + dwords == 0) return Refuse("monitor needs registered points: register them first");
  Request3E r(o, kMonitor, 0x0000);
  return r.Finish(Expect(o, kMonitor, 0x0000, ReplyShape::kRandom, words, dwords));
}

Result<std::string> DecodeLoopback(const Expectation& e, std::span<const uint8_t> data) {
  if (e.shape != ReplyShape::kLoopback) return CodecError{"the request is no loopback test"};
  // The data must have exactly the expected length, neither shorter nor longer.
  if (data.size() != e.data_length) {
    return CodecError{"the loopback reply carries " + std::to_string(data.size()) +
                      " of data where the request expects " + std::to_string(e.data_length)};
  }
  FieldReader r(e.code, data);
  // The 1E count is one byte and the 3E/4E count two. It must equal e.words, the character count
  // the encoder passed to Expect.
  const std::optional<uint16_t> count =
      e.frame == FrameType::k1E ? std::optional<uint16_t>(r.U8()) : r.U16();
  if (!count || *count != e.words)
    return CodecError{"the loopback reply's count is not the number of characters sent"};
  const auto echoed = *r.Raw(e.words);
  return std::string(echoed.begin(), echoed.end());
}

}  // namespace ravodur::frame
