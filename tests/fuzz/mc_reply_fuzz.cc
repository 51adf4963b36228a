// The reply decoders of the 1E, 3E and 4E frames in binary and ASCII code,
// and the client's reply rule over them, fed any bytes as the reply to a
// request of each command family. The stream framing and the judging of a
// whole reply must agree, a success must hand over exactly the data the
// request announced and decode without complaint, and the rule the client
// runs must say what the codecs say.
//
// Input: a selector byte (frame and code, see OptionsFor), the family, the
// count, then the reply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "client/reply_rule.h"
#include "frame/mc_data.h"
#include "frame/mc_reply.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/mc_families.h"

namespace {

using namespace ravodur;

void CheckFraming(const frame::Expectation& e, std::span<const uint8_t> reply) {
  const frame::Framing f = frame::FrameReply(e, reply);
  if (const auto* more = std::get_if<frame::NeedMore>(&f)) {
    FUZZ_CHECK(more->at_least >= 1, "asks for %zu more bytes", more->at_least);
    return;
  }
  const auto* whole = std::get_if<frame::Complete>(&f);
  if (whole == nullptr) return;
  const size_t n = whole->size;
  FUZZ_CHECK(n >= 1 && n <= reply.size(), "framed %zu of %zu bytes", n, reply.size());
  // The reply alone frames the same; one byte short of it needs one more.
  const frame::Framing alone = frame::FrameReply(e, reply.first(n));
  const auto* again = std::get_if<frame::Complete>(&alone);
  FUZZ_CHECK(again != nullptr && again->size == n, "framed %zu bytes, then not on their own", n);
  const frame::Framing shorter = frame::FrameReply(e, reply.first(n - 1));
  const auto* more = std::get_if<frame::NeedMore>(&shorter);
  FUZZ_CHECK(more != nullptr && more->at_least == 1,
             "a reply of %zu bytes, one byte short, is not one byte short", n);
}

void CheckDecoders(const frame::Expectation& e, std::span<const uint8_t> data) {
  const auto why = frame::CheckData(e, data);
  FUZZ_CHECK(!why, "the data of a success are refused: %s", why->c_str());
  switch (e.shape) {
    case frame::ReplyShape::kNone:
      break;
    case frame::ReplyShape::kWords: {
      const auto words = frame::DecodeWords(e, data);
      FUZZ_CHECK(words.ok() && words.value().size() == e.words, "words: %s",
                 words.ok() ? "wrong count" : words.error().c_str());
      break;
    }
    case frame::ReplyShape::kBits: {
      const auto bits = frame::DecodeBits(e, data);
      FUZZ_CHECK(bits.ok() && bits.value().size() == e.words, "bits: %s",
                 bits.ok() ? "wrong count" : bits.error().c_str());
      // Binary code and 1E ASCII pad an odd count with an off point, and a
      // success has exactly that pad.
      if (e.words % 2 == 1 && e.code == frame::Code::kBinary) {
        FUZZ_CHECK((data.back() & 0x0F) == 0, "bits: pad nibble %X", data.back() & 0x0F);
      }
      if (e.words % 2 == 1 && e.code == frame::Code::kAscii && e.frame == frame::FrameType::k1E) {
        FUZZ_CHECK(data.back() == '0', "bits: pad character %02X", data.back());
      }
      break;
    }
    case frame::ReplyShape::kRandom: {
      const auto values = frame::DecodeRandomRead(e, data);
      FUZZ_CHECK(values.ok() && values.value().words.size() == e.words &&
                     values.value().dwords.size() == e.dwords,
                 "random: %s", values.ok() ? "wrong count" : values.error().c_str());
      break;
    }
    case frame::ReplyShape::kCpuModel: {
      const auto model = frame::DecodeCpuModel(e, data);
      FUZZ_CHECK(model.ok(), "model: %s", model.ok() ? "" : model.error().c_str());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const frame::FrameOptions options = fuzz::OptionsFor(data[0]);
  const auto request = fuzz::EncodeFamily(options, data[1] % fuzz::kFamilies, 1u + data[2]);
  if (!request.ok()) return 0;  // a command the frame has not
  const frame::Expectation& e = request.value().expect;
  const std::span<const uint8_t> reply(data + 3, size - 3);

  CheckFraming(e, reply);
  const frame::Judgement j = frame::JudgeReply(e, reply);
  if (const auto* ok = std::get_if<frame::ReplyData>(&j)) {
    FUZZ_CHECK(ok->data.size() == e.data_length, "%zu bytes of data where %zu were announced",
               ok->data.size(), e.data_length);
    FUZZ_CHECK(
        ok->data.empty() || (ok->data.data() >= reply.data() &&
                             ok->data.data() + ok->data.size() == reply.data() + reply.size()),
        "the data are not the end of the reply");
    CheckDecoders(e, ok->data);
  }
  if (const auto* other = std::get_if<frame::NotOurs>(&j)) {
    FUZZ_CHECK(e.frame == frame::FrameType::k4E && other->serial != e.serial,
               "another's reply with serial %04X", other->serial);
  }
  if (std::holds_alternative<frame::ReplyData>(j) ||
      std::holds_alternative<frame::EndCodeFailure>(j)) {
    // What is judged a reply as a datagram is that reply in a stream.
    const frame::Framing f = frame::FrameReply(e, reply);
    const auto* whole = std::get_if<frame::Complete>(&f);
    FUZZ_CHECK(whole != nullptr && whole->size == reply.size(),
               "a reply of %zu bytes judged whole does not frame whole", reply.size());
  }

  // The client's rule says what the codecs say.
  const CodecReplyRule rule(e);
  const exchange::Cut cut = rule.CutReply(reply);
  const frame::Framing f = frame::FrameReply(e, reply);
  FUZZ_CHECK(static_cast<size_t>(cut.kind) == f.index(), "cut %d, framed %zu",
             static_cast<int>(cut.kind), f.index());
  const exchange::Judgement judged = rule.Judge(reply);
  using Kind = exchange::Judgement::Kind;
  const Kind expected = std::holds_alternative<frame::ReplyData>(j)        ? Kind::kOk
                        : std::holds_alternative<frame::EndCodeFailure>(j) ? Kind::kEndCode
                                                                           : Kind::kBadReply;
  FUZZ_CHECK(judged.kind == expected, "judged %d", static_cast<int>(judged.kind));
  if (judged.kind == Kind::kOk) {
    FUZZ_CHECK(judged.data_offset + e.data_length == reply.size(), "data at %zu of %zu",
               judged.data_offset, reply.size());
  }
  // Another request's serial number is never taken for this one's, and a
  // reply of this request is never passed over. (A reply with another serial
  // and a damaged header may be passed over as another's.)
  const bool matches = rule.Matches(reply);
  FUZZ_CHECK(!std::holds_alternative<frame::NotOurs>(j) || !matches, "another's reply matched");
  FUZZ_CHECK(matches || (e.frame == frame::FrameType::k4E && judged.kind == Kind::kBadReply),
             "a reply of this request passed over");
  return 0;
}
