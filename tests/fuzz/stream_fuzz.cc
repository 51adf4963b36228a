// Replies cut out of a TCP byte stream: the exchange on a stream link, with
// the client's reply rule for a request of each command family, fed any
// bytes. However the stream is split into arrivals, the outcome is the
// same, and so is the reply judged (but for two different replies that
// arrive together, which are refused); a stream that is exactly one reply the
// codecs accept ends in that reply.
//
// Input: a selector byte (frame and code), the family, the count, the
// number of split points n, n bytes of arrival lengths, then the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "client/reply_rule.h"
#include "exchange/exchange.h"
#include "frame/mc_reply.h"
#include "tests/fakes.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/mc_families.h"

namespace {

using namespace ravodur;

struct FakeStream : testing::FakeEndpoint {
  bool CarriesStream() const override { return true; }
};

struct Run {
  exchange::Outcome outcome = exchange::Outcome::kPending;
  std::vector<uint8_t> reply;
  exchange::Judgement::Kind kind = exchange::Judgement::Kind::kOk;
  bool two_replies = false;  // refused: two different replies came at once
};

// Delivers stream in the pieces given (what is left after them comes last),
// stopping once the exchange has an outcome.
Run Deliver(const exchange::ReplyRule& rule, std::span<const uint8_t> stream,
            std::span<const uint8_t> pieces) {
  testing::FakeClock clock;
  FakeStream link;
  exchange::Exchange ex(link, clock);
  const std::vector<uint8_t> request{0x00};
  ex.Start(request, rule, 10.0);
  size_t at = 0;
  for (size_t i = 0; i <= pieces.size() && at < stream.size(); ++i) {
    const size_t n =
        i < pieces.size() ? std::min<size_t>(pieces[i], stream.size() - at) : stream.size() - at;
    if (n == 0) continue;
    link.Deliver(std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n));
    at += n;
    if (ex.Advance() != exchange::Outcome::kPending) break;
  }
  Run run;
  run.outcome = ex.Advance();
  run.reply = ex.result().reply;
  run.kind = ex.result().judgement.kind;
  run.two_replies = ex.result().judgement.detail.starts_with("two different replies");
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size < 4u + data[3]) return 0;
  const frame::FrameOptions options = fuzz::OptionsFor(data[0]);
  const auto request = fuzz::EncodeFamily(options, data[1] % fuzz::kFamilies, 1u + data[2]);
  if (!request.ok()) return 0;
  const frame::Expectation& e = request.value().expect;
  const CodecReplyRule rule(e);
  const std::span<const uint8_t> pieces(data + 4, data[3]);
  const std::span<const uint8_t> stream(data + 4 + data[3], size - 4 - data[3]);

  const Run whole = Deliver(rule, stream, {});
  const Run split = Deliver(rule, stream, pieces);
  // Two different replies that arrive together are refused, since without a
  // serial number neither can be told to be the request's own; arriving
  // apart, the first is judged before the second comes. Only then may the
  // outcome depend on the split.
  if (whole.two_replies && whole.outcome == exchange::Outcome::kBadReply) return 0;
  FUZZ_CHECK(whole.outcome == split.outcome, "outcome %d whole, %d split in %zu",
             static_cast<int>(whole.outcome), static_cast<int>(split.outcome), pieces.size());
  FUZZ_CHECK(whole.kind == split.kind, "judged %d whole, %d split", static_cast<int>(whole.kind),
             static_cast<int>(split.kind));
  // A stream found malformed is handed over as far as it had come.
  if (whole.outcome == exchange::Outcome::kReply || whole.outcome == exchange::Outcome::kEndCode) {
    FUZZ_CHECK(whole.reply == split.reply, "a reply of %zu bytes whole, %zu split",
               whole.reply.size(), split.reply.size());
  }

  const frame::Judgement j = frame::JudgeReply(e, stream);
  if (std::holds_alternative<frame::ReplyData>(j)) {
    FUZZ_CHECK(whole.outcome == exchange::Outcome::kReply &&
                   std::equal(stream.begin(), stream.end(), whole.reply.begin(), whole.reply.end()),
               "a stream of one good reply ended in outcome %d", static_cast<int>(whole.outcome));
  }
  return 0;
}
