// The cycle every PLC command shares: build, send, wait for one reply,
// judge it.
#include <string>

#include "control/kerrow_state.h"
#include "frame/address.h"
#include "frame/e1_frame.h"
#include "frame/number.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

// With AcpuWait 0 the PLC waits without limit, and the control this long.
constexpr int16_t kDefaultWaitSeconds = 10;

// The control's judgement of a 1E reply: the reply code first, then the end
// code; a reply cut before its end code has an empty one.
class ControlReplyRule final : public exchange::ReplyRule {
 public:
  explicit ControlReplyRule(uint8_t request_code) : expect_(frame::e1::ReplyCode(request_code)) {}

  exchange::Judgement Judge(std::span<const uint8_t> bytes) const override {
    using Kind = exchange::Judgement::Kind;
    const frame::e1::Reply reply = frame::e1::ReadReply(bytes);
    exchange::Judgement j;
    if (reply.code != expect_) {
      j.kind = Kind::kBadReply;
      return j;
    }
    if (reply.end_code != frame::e1::kEndOk) {
      j.kind = Kind::kEndCode;
      if (reply.end_code) j.end_code = {*reply.end_code};
      return j;
    }
    j.data_offset = 2;
    return j;
  }

 private:
  uint8_t expect_;
};

}  // namespace

Kerrow::State::State(const HostServices& host, std::unique_ptr<Endpoint> endpoint)
    : services(host, std::move(endpoint)), exchange(services.endpoint(), services.clock()) {
  exchange.SetObserver(this);
}

Kerrow::State::CommandScope::CommandScope(State& s) : s_(s) {
  // A host event that runs inside the wait may call the control again. The
  // nested command would reset the flags the waiting one polls and could
  // hand it another address's reply, so it is refused before it touches
  // anything.
  if (s_.busy) {
    throw Error(errc::kCommandInProgress,
                "a command of this control is waiting for its reply; nested commands are refused");
  }
  s_.busy = true;
}

Kerrow::State::CommandScope::~CommandScope() {
  s_.busy = false;
}

void Kerrow::State::Fail(std::string message) {
  ErrNum = -1;
  ErrMsg = std::move(message);
}

std::optional<std::vector<uint8_t>> Kerrow::State::Header(const std::string& adr, uint8_t code,
                                                          int16_t& count) {
  const frame::Address address = frame::ParseAddress(adr);
  std::vector<uint8_t> header =
      frame::MakeHeader(code, address.letter, address.head, count, AcpuWait);
  if (header.empty()) {
    Fail(messages::kUnsupportedDevice);
    return std::nullopt;
  }
  return header;
}

std::optional<std::span<const uint8_t>> Kerrow::State::Transact(std::vector<uint8_t> request,
                                                                uint8_t code) {
  TxStr = frame::e1::ToHex(request);
  EventPump& pump = services.pump();
  const ControlReplyRule rule(code);
  // The 1E frame carries no serial number, so the exchange sends each
  // request from a fresh socket (with myport 0): a late or duplicated reply
  // to an earlier one lands on a closed port.
  exchange.Drain(pump, rule);
  ErrNum = 0;
  // The wait is twice the PLC's own timer, in whole seconds.
  int16_t limit = frame::RoundToInteger(AcpuWait * 2);
  if (limit == 0) limit = kDefaultWaitSeconds;
  exchange.Start(request, rule, limit);
  const exchange::Result& result = exchange.Wait(pump);

  switch (result.outcome) {
    case exchange::Outcome::kReply:
      RxStr = frame::e1::ToHex(result.reply);
      return result.data();
    case exchange::Outcome::kNoReply:
      Fail(messages::kNoReply);
      return std::nullopt;
    case exchange::Outcome::kBadReply:
      RxStr = frame::e1::ToHex(result.reply);
      Fail(messages::kBadReply);
      return std::nullopt;
    case exchange::Outcome::kEndCode:
      RxStr = frame::e1::ToHex(result.reply);
      Fail(messages::kEndCodePrefix + frame::e1::ToHex(result.judgement.end_code));
      return std::nullopt;
    case exchange::Outcome::kSocketError:
    case exchange::Outcome::kPending:
      // ErrNum and ErrMsg hold what the link reported.
      return std::nullopt;
  }
  return std::nullopt;
}

void Kerrow::State::OnSent(std::span<const uint8_t> bytes) {
  if (trace) trace(Direction::kSent, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void Kerrow::State::OnArrival(std::span<const uint8_t> bytes, bool /*stale*/) {
  if (trace) trace(Direction::kReceived, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void Kerrow::State::OnSocketError(int16_t number, const std::string& text, bool /*stale*/) {
  ErrNum = number;
  ErrMsg = text;
}

}  // namespace ravodur
