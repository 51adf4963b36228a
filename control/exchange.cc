// The exchange cycle: build, send, wait for one reply, judge it.
#include <cmath>
#include <string>

#include "control/state.h"
#include "frame/address.h"
#include "frame/hex.h"
#include "frame/number.h"
#include "ravodur/error.h"
#include "ravodur/messages.h"

namespace ravodur {

namespace {

// With AcpuWait 0 the PLC waits without limit, and the control this long.
constexpr int16_t kDefaultWaitSeconds = 10;

}  // namespace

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

std::optional<std::string> Kerrow::State::Header(const std::string& adr, std::string_view code,
                                                 int16_t& count) {
  const frame::Address address = frame::ParseAddress(adr);
  std::string header = frame::MakeHeader(code, address.letter, address.head, count, AcpuWait);
  if (header.empty()) {
    Fail(messages::kUnsupportedDevice);
    return std::nullopt;
  }
  return header;
}

std::optional<std::string> Kerrow::State::Transact(const std::string& frame,
                                                   std::string_view expect) {
  TxStr = frame;
  frame::HexToTx(frame, TxBuf);
  // Datagrams and errors that came in since the last command belong to no
  // request: let them arrive now, so that clearing the flags discards them,
  // rather than have a stale reply judged as this command's answer.
  pump.RunOnce(std::chrono::milliseconds(0));
  RxDone = 0;
  ErrNum = 0;
  udp1->SendData(TxBuf);
  if (trace) trace(Direction::kSent, TxBuf);
  return AwaitReply(expect);
}

std::optional<std::string> Kerrow::State::AwaitReply(std::string_view expect) {
  int16_t limit = frame::RoundToInteger(AcpuWait * 2);
  if (limit == 0) limit = kDefaultWaitSeconds;
  double start = clock.Now();
  double left = limit;
  for (;;) {
    // Block at most until just past the limit: the time-out is strict, so a
    // pass that wakes exactly at the limit would only spin once more.
    const auto budget = left < 0 ? 0 : static_cast<int64_t>(std::floor(left * 1000)) + 1;
    pump.RunOnce(std::chrono::milliseconds(budget));
    if (RxDone == 1 || ErrNum != 0) break;
    const double now = clock.Now();
    if (now - start > limit) {
      Fail(messages::kNoReply);
      return std::nullopt;
    }
    // A clock that went backwards (midnight on a wall clock) restarts the
    // measurement.
    if (now < start) {
      start = clock.Now();
      left = limit;
    } else {
      left = limit - (now - start);
    }
  }

  if (ErrNum != 0) return std::nullopt;
  const std::string rx = frame::RxToHex(RxBuf, RxLen);
  RxStr = rx;
  if (rx.substr(0, 2) != expect) {
    Fail(messages::kBadReply);
    return std::nullopt;
  }
  const std::string end = rx.size() > 2 ? rx.substr(2, 2) : std::string();
  if (end != "00") {
    Fail(messages::kEndCodePrefix + end);
    return std::nullopt;
  }
  return rx.size() > 4 ? rx.substr(4) : std::string();
}

}  // namespace ravodur
