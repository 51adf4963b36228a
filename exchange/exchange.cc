#include "exchange/exchange.h"

#include <cmath>

namespace ravodur::exchange {

Exchange::Exchange(Endpoint& link, Clock& clock) : link_(link), clock_(clock) {
  link_.SetListener(this);
}

Exchange::~Exchange() {
  link_.SetListener(nullptr);
}

const Result& Exchange::Run(EventPump& pump, std::span<const uint8_t> request,
                            const ReplyRule& rule, double timeout_seconds) {
  Drain(pump);
  Start(request, rule, timeout_seconds);
  return Wait(pump);
}

void Exchange::Drain(EventPump& pump) {
  // Datagrams and errors that came in since the last request belong to no
  // request: let them arrive now, before the send, rather than have a stale
  // reply judged as this request's answer.
  pump.RunOnce(std::chrono::milliseconds(0));
}

const Result& Exchange::Wait(EventPump& pump) {
  while (rule_ != nullptr) {
    // Block at most until just past the limit: the time-out is strict, so a
    // pass that wakes exactly at the limit would only spin once more.
    const auto budget = left_ < 0 ? 0 : static_cast<int64_t>(std::floor(left_ * 1000)) + 1;
    pump.RunOnce(std::chrono::milliseconds(budget));
    Advance();
  }
  return result_;
}

void Exchange::Start(std::span<const uint8_t> request, const ReplyRule& rule,
                     double timeout_seconds) {
  arrived_ = false;
  error_number_ = 0;
  result_ = Result{};
  rule_ = &rule;
  try {
    link_.SendData(std::vector<uint8_t>(request.begin(), request.end()));
  } catch (...) {
    rule_ = nullptr;
    throw;
  }
  if (observer_ != nullptr) observer_->OnSent(request);
  limit_ = timeout_seconds;
  start_ = clock_.Now();
  left_ = limit_;
}

Outcome Exchange::Advance() {
  if (rule_ == nullptr) return result_.outcome;
  // An error reported in the same pass as a reply wins: the link failed.
  if (error_number_ != 0) return Finish(Outcome::kSocketError);
  if (arrived_) {
    std::swap(result_.reply, incoming_);
    result_.judgement = rule_->Judge(result_.reply);
    switch (result_.judgement.kind) {
      case Judgement::Kind::kOk:
        return Finish(Outcome::kReply);
      case Judgement::Kind::kBadReply:
        return Finish(Outcome::kBadReply);
      case Judgement::Kind::kEndCode:
        return Finish(Outcome::kEndCode);
    }
  }
  const double now = clock_.Now();
  if (now - start_ > limit_) return Finish(Outcome::kNoReply);
  // A clock that went backwards (midnight on a wall clock) restarts the
  // measurement.
  if (now < start_) {
    start_ = clock_.Now();
    left_ = limit_;
  } else {
    left_ = limit_ - (now - start_);
  }
  return Outcome::kPending;
}

Outcome Exchange::Finish(Outcome outcome) {
  result_.outcome = outcome;
  rule_ = nullptr;
  return outcome;
}

void Exchange::UDP1_DataArrival(int32_t /*bytesTotal*/) {
  const int32_t bytes = link_.BytesReceived();
  if (bytes < 0 || static_cast<size_t>(bytes) > max_reply_) {
    std::vector<uint8_t> discard;
    link_.GetData(discard);
    ++counters_.oversized_dropped;
    return;
  }
  link_.GetData(scratch_);
  const bool stale = rule_ == nullptr;
  if (observer_ != nullptr) observer_->OnArrival(scratch_, stale);
  if (stale) {
    ++counters_.stale_drained;
    return;
  }
  if (!rule_->Matches(scratch_)) {
    ++counters_.unmatched_dropped;
    return;
  }
  // A later arrival in the same pass replaces an earlier one: the last
  // reply is the one judged.
  std::swap(incoming_, scratch_);
  arrived_ = true;
}

void Exchange::UDP1_Error(int16_t Number, const std::string& Description) {
  const bool stale = rule_ == nullptr;
  if (observer_ != nullptr) observer_->OnSocketError(Number, Description, stale);
  if (stale) return;
  error_number_ = Number;
  result_.error_number = Number;
  result_.error_text = Description;
}

}  // namespace ravodur::exchange
