/*
 * Keeps several requests in flight on one link and gives each arriving reply to the first waiting
 * request whose rule matches it. Start and StartAll send and add a Waiting entry with a slot and
 * an absolute deadline. DataArrival, called by the link, passes datagrams or cut stream replies to
 * Deliver, which judges them into that slot's Result. SocketError only records the error, and
 * Advance turns it, or passed deadlines, into outcomes. Slots are offset by first_slot_, so Clear
 * and Trim can drop old results while later slot numbers stay valid.
 */
#include "exchange/pipeline.h"

#include <algorithm>
#include <cmath>

namespace ravodur::exchange {

// From here the link notifies this pipeline; an Exchange on the same link takes the notifications
// back with Attach.
Pipeline::Pipeline(Endpoint& link, Clock& clock)
    : link_(link), clock_(clock), stream_(link.CarriesStream()) {
  link_.SetListener(this);
}

Pipeline::~Pipeline() {
  link_.SetListener(nullptr);
}

void Pipeline::BeforeSend() {
  // Only with nothing waiting: a send that joins requests in flight keeps the recorded error and
  // the buffered stream bytes, which may be partial replies to them.
  if (!waiting_.empty()) return;
  error_number_ = 0;
  // Stray bytes with nothing asked put a stream out of step.
  if (stream_ && !stream_buffer_.empty()) {
    link_.Close();
    stream_buffer_.clear();
    ++counters_.stream_resets;
  }
}

size_t Pipeline::Await(const ReplyRule& rule, double timeout_seconds) {
  // Slots keep counting across Clear and Trim: after Clear drops 3 results from slot 0,
  // first_slot_ is 3 and the next slot is 3.
  const size_t slot = first_slot_ + results_.size();
  results_.emplace_back();
  waiting_.push_back({slot, &rule, clock_.Now() + timeout_seconds});
  return slot;
}

size_t Pipeline::Start(std::span<const uint8_t> request, const ReplyRule& rule,
                       double timeout_seconds) {
  BeforeSend();
  // The request is copied into a vector for SendData.
  link_.SendData(std::vector<uint8_t>(request.begin(), request.end()));
  if (observer_ != nullptr) observer_->OnSent(request);
  return Await(rule, timeout_seconds);
}

size_t Pipeline::StartAll(std::span<const std::span<const uint8_t>> requests,
                          std::span<const ReplyRule* const> rules, double timeout_seconds) {
  const size_t first = first_slot_ + results_.size();
  if (!stream_) {
    // A datagram link sends each request as its own datagram through Start.
    for (size_t i = 0; i < requests.size(); ++i) Start(requests[i], *rules[i], timeout_seconds);
    return first;
  }
  // A stream gets one BeforeSend and one send of all the requests joined, then one Waiting entry
  // per rule, so the slots run on from first.
  BeforeSend();
  std::vector<uint8_t> bytes;
  for (const auto& r : requests) bytes.insert(bytes.end(), r.begin(), r.end());
  link_.SendData(bytes);
  if (observer_ != nullptr) {
    for (const auto& r : requests) observer_->OnSent(r);
  }
  for (const ReplyRule* rule : rules) Await(*rule, timeout_seconds);
  return first;
}

size_t Pipeline::Advance() {
  // The error_number_ stays set until BeforeSend clears it on a send with nothing waiting; EndAll
  // also closes a stream.
  if (error_number_ != 0) {
    for (const Waiting& w : waiting_) {
      At(w.slot).error_number = error_number_;
      At(w.slot).error_text = error_text_;
    }
    EndAll(Outcome::kSocketError);
    return 0;
  }
  const double now = clock_.Now();
  bool expired = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // Strict comparison: a request whose deadline equals now still waits.
    if (now > it->deadline) {
      At(it->slot).outcome = Outcome::kNoReply;
      it = waiting_.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  // A reply may still come for what timed out.
  if (expired) ResetIfIdle();
  return waiting_.size();
}

void Pipeline::Abandon(size_t slot) {
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.slot == slot; });
  // An unknown or already ended slot is ignored.
  if (it == waiting_.end()) return;
  At(slot).outcome = Outcome::kNoReply;
  waiting_.erase(it);
  ResetIfIdle();
}

void Pipeline::ResetIfIdle() {
  // Datagram links are never reset, and a stream is reset only once no request still waits.
  if (!stream_ || !waiting_.empty()) return;
  link_.Close();
  stream_buffer_.clear();
  ++counters_.stream_resets;
}

void Pipeline::Wait(EventPump& pump) {
  while (Advance() > 0) {
    const double left = TimeLeft();
    // Waits until just past the nearest deadline: 0.25 s left gives 251 ms, so that the next
    // Advance sees it strictly passed; negative left gives 0.
    pump.RunOnce(std::chrono::milliseconds(left < 0 ? 0 : static_cast<int64_t>(left * 1000) + 1));
  }
}

double Pipeline::TimeLeft() const {
  if (waiting_.empty()) return 0;
  double nearest = waiting_.front().deadline;
  // The nearest deadline may already be past, which gives a negative result.
  for (const Waiting& w : waiting_) nearest = std::min(nearest, w.deadline);
  return nearest - clock_.Now();
}

void Pipeline::Clear() {
  // Waiting entries are dropped too, so a reply that still comes is handled as if nothing waited.
  waiting_.clear();
  first_slot_ += results_.size();
  results_.clear();
}

void Pipeline::Trim() {
  // For example, with results for slots 5..9 and only slot 7 waiting, slots 5 and 6 are erased and
  // first_slot_ becomes 7.
  size_t oldest = first_slot_ + results_.size();
  for (const Waiting& w : waiting_) oldest = std::min(oldest, w.slot);
  results_.erase(results_.begin(), results_.begin() + static_cast<ptrdiff_t>(oldest - first_slot_));
  first_slot_ = oldest;
}

void Pipeline::EndAll(Outcome outcome) {
  for (const Waiting& w : waiting_) At(w.slot).outcome = outcome;
  waiting_.clear();
  if (stream_) {
    link_.Close();
    stream_buffer_.clear();
    ++counters_.stream_resets;
  }
}

void Pipeline::Deliver(std::vector<uint8_t> reply) {
  // Entries are in start order, so under rules that match every reply the oldest request takes it.
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.rule->Matches(reply); });
  if (it == waiting_.end()) {
    ++counters_.unmatched_dropped;
    return;
  }
  Result& r = At(it->slot);
  // Judge runs before reply is moved into the result, while reply is still whole.
  r.judgement = it->rule->Judge(reply);
  r.reply = std::move(reply);
  switch (r.judgement.kind) {
    case Judgement::Kind::kOk:
      r.outcome = Outcome::kReply;
      break;
    case Judgement::Kind::kBadReply:
      r.outcome = Outcome::kBadReply;
      break;
    case Judgement::Kind::kEndCode:
      r.outcome = Outcome::kEndCode;
      break;
  }
  waiting_.erase(it);
}

void Pipeline::DataArrival(int32_t /*bytesTotal*/) {
  const int32_t bytes = link_.BytesReceived();
  // Datagram links only: the datagram is still read into scratch_ but never shown to the observer;
  // each waiting request records its size, or SIZE_MAX when the count is negative.
  if (!stream_ && (bytes < 0 || static_cast<size_t>(bytes) > max_reply_)) {
    link_.GetData(scratch_);
    ++counters_.oversized_dropped;
    for (const Waiting& w : waiting_)
      At(w.slot).oversized = bytes < 0 ? SIZE_MAX : static_cast<size_t>(bytes);
    return;
  }
  link_.GetData(scratch_);
  if (observer_ != nullptr) observer_->OnArrival(scratch_, waiting_.empty());
  if (waiting_.empty()) {
    ++counters_.stale_drained;
    // Stream bytes with nothing waiting are kept so that BeforeSend can see them and reset the
    // connection.
    if (stream_) stream_buffer_.insert(stream_buffer_.end(), scratch_.begin(), scratch_.end());
    return;
  }
  // A datagram is one whole reply.
  if (!stream_) return Deliver(scratch_);
  stream_buffer_.insert(stream_buffer_.end(), scratch_.begin(), scratch_.end());
  // Any waiting request's rule frames the next reply: the frame and code are
  // the same for all of them.
  while (!waiting_.empty() && !stream_buffer_.empty()) {
    const Cut cut = waiting_.front().rule->CutReply(stream_buffer_);
    if (cut.kind == Cut::Kind::kNeedMore) return;
    if (cut.kind == Cut::Kind::kMalformed) {
      // No reply can be cut from the buffer, so every waiting request gets the cut's detail and
      // ends kBadReply; EndAll also closes the stream.
      for (const Waiting& w : waiting_) At(w.slot).judgement.detail = cut.detail;
      EndAll(Outcome::kBadReply);
      return;
    }
    // The size is clamped to what the buffer holds.
    const size_t size = std::min(cut.size, stream_buffer_.size());
    std::vector<uint8_t> reply(stream_buffer_.begin(),
                               stream_buffer_.begin() + static_cast<ptrdiff_t>(size));
    stream_buffer_.erase(stream_buffer_.begin(),
                         stream_buffer_.begin() + static_cast<ptrdiff_t>(size));
    Deliver(std::move(reply));
  }
}

void Pipeline::SocketError(int16_t number, const std::string& description) {
  // Errors with nothing waiting are ignored; otherwise they are acted on at the next Advance.
  if (waiting_.empty()) return;
  error_number_ = number;
  error_text_ = description;
}

}  // namespace ravodur::exchange
