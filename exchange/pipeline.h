// Several requests in flight on one link, their replies matched by the
// rule of each (the 4E serial number), in whatever order they come. Only a
// frame whose replies name their request may be pipelined: 1E and 3E keep
// one request in flight (Exchange).
#ifndef RAVODUR_EXCHANGE_PIPELINE_H_
#define RAVODUR_EXCHANGE_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "exchange/exchange.h"
#include "ravodur/endpoint.h"
#include "ravodur/host.h"

namespace ravodur::exchange {

class Pipeline final : public EndpointListener {
 public:
  Pipeline(Endpoint& link, Clock& clock);
  ~Pipeline() override;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // As the exchange's: every request sent and datagram arrived is shown to
  // observer; datagrams longer than bytes are dropped, and each request
  // waiting then that ends without its reply says their size
  // (Result::oversized).
  void SetObserver(Observer* observer) { observer_ = observer; }
  void SetMaxReplySize(size_t bytes) { max_reply_ = bytes; }

  // Sends request; its replies are recognised by rule (kept alive by the
  // caller until the request ends). Gives the request's slot (result()).
  // The link's send errors are raised (Error).
  size_t Start(std::span<const uint8_t> request, const ReplyRule& rule, double timeout_seconds);
  // Starts several requests (rules[i] for requests[i]); on a stream they
  // leave in one send, so that the PLC reads them together and no request
  // waits for the previous one's packet. Their slots follow one another.
  size_t StartAll(std::span<const std::span<const uint8_t>> requests,
                  std::span<const ReplyRule* const> rules, double timeout_seconds);
  // Judges what the link delivered and ends the requests past their
  // deadline: the number still waiting.
  size_t Advance();
  // Runs pump until every request started has ended.
  void Wait(EventPump& pump);
  // Seconds until the nearest deadline of a waiting request.
  double TimeLeft() const;
  bool waiting() const { return !waiting_.empty(); }
  // Gives up a waiting request (its caller cancelled it): it ends as
  // kNoReply, and a reply that comes for it later is dropped as unmatched.
  void Abandon(size_t slot);

  // One per Start since the last Clear, in order; outcome kPending while it
  // waits.
  const std::vector<Result>& results() const { return results_; }
  const Result& result(size_t slot) const { return results_[slot - first_slot_]; }
  // Forgets the ended requests (results() empties); call between batches.
  void Clear();
  // Forgets the ended requests before the oldest one still waiting, so that
  // a pipeline that never runs empty keeps a bounded record; the slots of
  // the others stay valid.
  void Trim();

  const Counters& counters() const { return counters_; }

  void DataArrival(int32_t bytesTotal) override;
  void SocketError(int16_t number, const std::string& description) override;

 private:
  struct Waiting {
    size_t slot;
    const ReplyRule* rule;
    double deadline;
  };
  void BeforeSend();
  size_t Await(const ReplyRule& rule, double timeout_seconds);
  void Deliver(std::vector<uint8_t> reply);
  void EndAll(Outcome outcome);
  Result& At(size_t slot) { return results_[slot - first_slot_]; }
  // After requests ended without their replies: on a stream, once nothing
  // waits, only a new connection is sure to be in step.
  void ResetIfIdle();

  Endpoint& link_;
  Clock& clock_;
  const bool stream_;
  std::vector<uint8_t> stream_buffer_;
  std::vector<uint8_t> scratch_;
  std::vector<Waiting> waiting_;
  std::vector<Result> results_;
  size_t first_slot_ = 0;  // the slot of results_[0]
  int16_t error_number_ = 0;
  std::string error_text_;
  Counters counters_;
  Observer* observer_ = nullptr;
  size_t max_reply_ = 32767;
};

}  // namespace ravodur::exchange

#endif  // RAVODUR_EXCHANGE_PIPELINE_H_
