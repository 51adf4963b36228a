// The exchange's view of a reply to a request the frame codecs encoded:
// where it ends in a stream, whose it is (the 4E serial number) and how it
// is judged.
#ifndef RAVODUR_CLIENT_REPLY_RULE_H_
#define RAVODUR_CLIENT_REPLY_RULE_H_

#include <variant>

#include "exchange/exchange.h"
#include "frame/mc_reply.h"
#include "frame/mc_types.h"

namespace ravodur {

class CodecReplyRule final : public exchange::ReplyRule {
 public:
  explicit CodecReplyRule(const frame::Expectation& expect) : expect_(expect) {}

  exchange::Cut CutReply(std::span<const uint8_t> received) const override {
    const frame::Framing f = frame::FrameReply(expect_, received);
    if (std::holds_alternative<frame::NeedMore>(f)) return {exchange::Cut::Kind::kNeedMore, 0, {}};
    if (const auto* c = std::get_if<frame::Complete>(&f))
      return {exchange::Cut::Kind::kComplete, c->size, {}};
    return {exchange::Cut::Kind::kMalformed, 0, std::get<frame::Malformed>(f).message};
  }

  bool IdentifiesRequest() const override { return expect_.frame == frame::FrameType::k4E; }

  bool Matches(std::span<const uint8_t> reply) const override {
    if (expect_.frame != frame::FrameType::k4E) return true;
    // Bytes without a 4E reply's subheader and serial number are no reply
    // to this request (a stray datagram from the PLC's address): dropped.
    const auto serial = frame::PeekSerial(reply);
    return serial && *serial == expect_.serial;
  }

  exchange::Judgement Judge(std::span<const uint8_t> reply) const override {
    using Kind = exchange::Judgement::Kind;
    const frame::Judgement j = frame::JudgeReply(expect_, reply);
    exchange::Judgement out;
    if (const auto* ok = std::get_if<frame::ReplyData>(&j)) {
      out.data_offset = static_cast<size_t>(ok->data.data() - reply.data());
      if (ok->data.empty()) out.data_offset = reply.size();
    } else if (const auto* end = std::get_if<frame::EndCodeFailure>(&j)) {
      out.kind = Kind::kEndCode;
      out.end_code = {static_cast<uint8_t>(end->end_code),
                      static_cast<uint8_t>(end->end_code >> 8)};
      out.detail = end->message;
    } else if (const auto* bad = std::get_if<frame::Malformed>(&j)) {
      out.kind = Kind::kBadReply;
      out.detail = bad->message;
    } else {
      out.kind = Kind::kBadReply;
      out.detail = "a reply to another request";
    }
    return out;
  }

 private:
  frame::Expectation expect_;
};

// The rule of any request in a frame and code, for choosing the link
// before the request is encoded (Exchange::Prepare): the choice needs only
// whether the frame names its requests, and where its replies end.
inline CodecReplyRule FrameRule(const frame::FrameOptions& options) {
  frame::Expectation expect;
  expect.frame = options.frame;
  expect.code = options.code;
  return CodecReplyRule(expect);
}

}  // namespace ravodur

#endif  // RAVODUR_CLIENT_REPLY_RULE_H_
