#include "exchange/exchange.h"

#include <cmath>

namespace ravodur::exchange {

namespace {

// The longest run of stream bytes kept while waiting for a reply to end:
// far past the longest reply of any frame (an ASCII 3E read of 960 words is
// under 4 KiB).
constexpr size_t kMaxStreamBuffer = 1 << 16;

}  // namespace

Exchange::Exchange(Endpoint& link, Clock& clock)
    : link_(link), clock_(clock), stream_(link.CarriesStream()) {
  link_.SetListener(this);
}

Exchange::~Exchange() {
  link_.SetListener(nullptr);
}

const Result& Exchange::Run(EventPump& pump, std::span<const uint8_t> request,
                            const ReplyRule& rule, double timeout_seconds) {
  Drain(pump, rule);
  Start(request, rule, timeout_seconds);
  return Wait(pump);
}

void Exchange::Drain(EventPump& pump, const ReplyRule& next) {
  // A renewed datagram link drains the socket it chose itself; one that
  // Prepare renewed keeps that socket (the session above has read its
  // identity).
  if (renewed_) return;
  if (!stream_ && Renews(next) && link_.Renew()) {
    ++counters_.renewals;
    prepared_ = true;
    renewed_ = true;
    return;
  }
  // Datagrams and errors that came in since the last request belong to no
  // request: let them arrive now, before the send, rather than have a stale
  // reply judged as this request's answer.
  pump.RunOnce(std::chrono::milliseconds(0));
  if (stream_) PrepareStream(next);
  prepared_ = true;
}

void Exchange::Prepare(const ReplyRule& next) {
  if (renewed_) return;
  if (!stream_) {
    if (Renews(next) && link_.Renew()) {
      ++counters_.renewals;
      renewed_ = true;
    }
  } else {
    PrepareStream(next);
  }
  prepared_ = true;
}

void Exchange::PrepareStream(const ReplyRule& next) {
  if (!stream_buffer_.empty()) {
    // Bytes a stream delivered while nothing was asked answer no request.
    DropUnasked(next);
  } else if (stream_unasked_ && !next.IdentifiesRequest()) {
    // An extra reply came in the last wait: the next one may be a copy.
    ResetStream();
  }
}

bool Exchange::Renews(const ReplyRule& rule) const {
  return !stream_ && !rule.IdentifiesRequest();
}

const Result& Exchange::Wait(EventPump& pump) {
  try {
    while (rule_ != nullptr) {
      // Block at most until just past the limit: the time-out is strict, so
      // a pass that wakes exactly at the limit would only spin once more.
      const auto budget = left_ < 0 ? 0 : static_cast<int64_t>(std::floor(left_ * 1000)) + 1;
      pump.RunOnce(std::chrono::milliseconds(budget));
      Advance();
    }
  } catch (...) {
    // A pump that raises (a host cancelling the call) ends the request: its
    // rule goes with the caller's frame, and its reply must not be taken
    // for the next one's.
    Abandon();
    throw;
  }
  return result_;
}

void Exchange::Start(std::span<const uint8_t> request, const ReplyRule& rule,
                     double timeout_seconds) {
  arrived_ = false;
  error_number_ = 0;
  result_ = Result{};
  malformed_stream_ = false;
  // A stream that delivered bytes since Prepare is out of step all the
  // same: it is renewed here (and with it the link's identity).
  if (!prepared_ || (stream_ && !stream_buffer_.empty())) Prepare(rule);
  prepared_ = false;
  renewed_ = false;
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
  if (malformed_stream_) {
    result_.reply = std::move(stream_buffer_);
    result_.judgement.kind = Judgement::Kind::kBadReply;
    result_.judgement.detail = malformed_detail_;
    return Finish(Outcome::kBadReply);
  }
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
  // Its reply may still come at any time: the socket it left from never
  // sends again.
  if (!stream_ && outcome == Outcome::kNoReply && Renews(*rule_)) link_.Retire();
  rule_ = nullptr;
  // After any failure a stream may hold the rest of a reply, or a reply may
  // still come: only a new connection is sure to be in step.
  if (stream_ && outcome != Outcome::kReply) ResetStream();
  return outcome;
}

void Exchange::Abandon() {
  if (rule_ != nullptr) Finish(Outcome::kNoReply);
}

void Exchange::DropUnasked(const ReplyRule& rule) {
  if (!rule.IdentifiesRequest()) {
    // Nothing tells a duplicate from an answer: the next request starts on
    // a new connection, which is trusted until it shows the same.
    ResetStream();
    return;
  }
  // Replies to requests already answered (a peer that duplicates) carry
  // their serial numbers: drop them and keep the connection. A reply still
  // coming in part is dropped when the rest arrives.
  while (!stream_buffer_.empty()) {
    const Cut cut = rule.CutReply(stream_buffer_);
    if (cut.kind == Cut::Kind::kNeedMore && stream_buffer_.size() <= kMaxStreamBuffer) return;
    if (cut.kind != Cut::Kind::kComplete) return ResetStream();
    const size_t size = std::min(cut.size, stream_buffer_.size());
    stream_buffer_.erase(stream_buffer_.begin(),
                         stream_buffer_.begin() + static_cast<ptrdiff_t>(size));
    ++counters_.unmatched_dropped;
  }
}

void Exchange::ResetStream() {
  link_.Close();
  stream_buffer_.clear();
  stream_unasked_ = false;
  ++counters_.stream_resets;
}

void Exchange::CutStream() {
  while (!stream_buffer_.empty() && !malformed_stream_) {
    const Cut cut = rule_->CutReply(stream_buffer_);
    // Bytes after a reply that make no second one are left to the next
    // request, which finds the link out of step and starts a new one.
    if (arrived_ && cut.kind != Cut::Kind::kComplete) return;
    if (cut.kind == Cut::Kind::kNeedMore && stream_buffer_.size() <= kMaxStreamBuffer) return;
    if (cut.kind == Cut::Kind::kNeedMore) {
      malformed_stream_ = true;
      malformed_detail_ = "more bytes than any reply has, with no reply in them";
      return;
    }
    if (cut.kind == Cut::Kind::kMalformed) {
      malformed_stream_ = true;
      malformed_detail_ = cut.detail;
      return;
    }
    const size_t size = std::min(cut.size, stream_buffer_.size());
    scratch_.assign(stream_buffer_.begin(), stream_buffer_.begin() + static_cast<ptrdiff_t>(size));
    stream_buffer_.erase(stream_buffer_.begin(),
                         stream_buffer_.begin() + static_cast<ptrdiff_t>(size));
    if (!rule_->Matches(scratch_)) {
      ++counters_.unmatched_dropped;
      continue;
    }
    if (arrived_) {
      // Two replies for one request: one of them answers an earlier
      // request, and without a serial number nothing tells which. The same
      // bytes twice give the same data either way; other bytes are refused.
      ++counters_.replaced;
      stream_unasked_ = true;
      if (scratch_ != incoming_) {
        malformed_stream_ = true;
        malformed_detail_ =
            "two different replies came for one request, and the frame cannot tell which is its "
            "own (a late or duplicated reply to an earlier one)";
        return;
      }
      continue;
    }
    std::swap(incoming_, scratch_);
    arrived_ = true;
    if (rule_->IdentifiesRequest()) return;
  }
}

void Exchange::DataArrival(int32_t /*bytesTotal*/) {
  const int32_t bytes = link_.BytesReceived();
  if (bytes < 0 || static_cast<size_t>(bytes) > max_reply_) {
    std::vector<uint8_t> discard;
    link_.GetData(discard);
    ++counters_.oversized_dropped;
    if (rule_ != nullptr) result_.oversized = bytes < 0 ? SIZE_MAX : static_cast<size_t>(bytes);
    return;
  }
  link_.GetData(scratch_);
  const bool stale = rule_ == nullptr;
  if (stream_) {
    if (observer_ != nullptr) observer_->OnArrival(scratch_, stale);
    stream_buffer_.insert(stream_buffer_.end(), scratch_.begin(), scratch_.end());
    if (stale) {
      ++counters_.stale_drained;
      return;
    }
    if (!arrived_ || !rule_->IdentifiesRequest()) CutStream();
    return;
  }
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
  // reply is the one judged. Two answers to one request mean the peer (or
  // the network) duplicates, or a late reply came in.
  if (arrived_) ++counters_.replaced;
  std::swap(incoming_, scratch_);
  arrived_ = true;
}

void Exchange::SocketError(int16_t number, const std::string& description) {
  const bool stale = rule_ == nullptr;
  if (observer_ != nullptr) observer_->OnSocketError(number, description, stale);
  if (stale) return;
  // A stream that delivered a reply (or bytes that cannot be one) and then
  // closed is judged on what it delivered; the link reopens next time.
  if (stream_ && (arrived_ || malformed_stream_)) return;
  error_number_ = number;
  result_.error_number = number;
  result_.error_text = description;
}

}  // namespace ravodur::exchange
