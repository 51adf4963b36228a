// One request out, one reply in, over a link: the exchange core under the
// control and the typed client.
//
// An Exchange owns the deadline, the drain of stale arrivals before a send,
// the oversize check and the judging of the reply; the link (an Endpoint)
// owns the socket and the sender check. It knows bytes, not the control's
// hex text, and frames only through the ReplyRule it is given.
//
// Two faces over one state machine:
//  - blocking: Run() sends and runs the host's event pump until the reply
//    is judged or the deadline passes;
//  - non-blocking, for a host's own loop: Start() sends; the host lets the
//    link's descriptor be handled when readable (EventSource::HandleReady),
//    then calls Advance(), and calls Advance() again at Deadline(); once it
//    gives something other than kPending, result() holds the outcome.
#ifndef RAVODUR_EXCHANGE_EXCHANGE_H_
#define RAVODUR_EXCHANGE_EXCHANGE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ravodur/endpoint.h"
#include "ravodur/host.h"

namespace ravodur::exchange {

// What a frame says of a reply that answers the request.
struct Judgement {
  enum class Kind { kOk, kBadReply, kEndCode };
  Kind kind = Kind::kOk;
  size_t data_offset = 0;         // kOk: where the data begins
  std::vector<uint8_t> end_code;  // kEndCode: its bytes as sent (empty when cut off)
  std::string detail;             // kBadReply: what is wrong, for people
};

// Where the first reply ends in the bytes a stream link has delivered.
struct Cut {
  enum class Kind { kNeedMore, kComplete, kMalformed };
  Kind kind = Kind::kComplete;
  size_t size = 0;     // kComplete: the reply is the first size bytes
  std::string detail;  // kMalformed: why no reply can start here
};

// How the replies to one request are recognised and judged.
class ReplyRule {
 public:
  virtual ~ReplyRule() = default;
  // On a stream link (TCP): where the first reply in received ends. A
  // datagram link never asks: each datagram is one reply.
  virtual Cut CutReply(std::span<const uint8_t> received) const {
    return {Cut::Kind::kComplete, received.size(), {}};
  }
  // True when a reply names the request it answers (the 4E serial number),
  // so that Matches tells a late or duplicated reply to an earlier request
  // from this one's. Without it, the exchange keeps such replies away by
  // choosing a quiet socket for each request on a datagram link
  // (Endpoint::Renew) and renewing a stream link once it has shown to be
  // out of step.
  virtual bool IdentifiesRequest() const { return false; }
  // False for a reply to another request (a 4E serial number not awaited),
  // or bytes that are no reply of the frame at all: dropped and counted,
  // and the wait goes on.
  virtual bool Matches(std::span<const uint8_t> /*reply*/) const { return true; }
  virtual Judgement Judge(std::span<const uint8_t> reply) const = 0;
};

enum class Outcome { kPending, kReply, kNoReply, kBadReply, kEndCode, kSocketError };

struct Result {
  Outcome outcome = Outcome::kPending;
  std::vector<uint8_t> reply;  // the reply judged (kReply, kBadReply, kEndCode)
  Judgement judgement;
  int error_number = 0;  // kSocketError: the link's number and text
  std::string error_text;
  // kNoReply: the size of a datagram that came during the wait but was
  // longer than any reply (0: none), so that a caller can say what came.
  size_t oversized = 0;

  std::span<const uint8_t> data() const {
    return std::span<const uint8_t>(reply).subspan(std::min(judgement.data_offset, reply.size()));
  }
};

// Sees every datagram and socket error the link reports, including the
// stale ones drained before a send (stale = true).
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnSent(std::span<const uint8_t> /*bytes*/) {}
  virtual void OnArrival(std::span<const uint8_t> /*bytes*/, bool /*stale*/) {}
  virtual void OnSocketError(int16_t /*number*/, const std::string& /*text*/, bool /*stale*/) {}
};

struct Counters {
  uint64_t oversized_dropped = 0;  // longer than the largest reply accepted
  uint64_t unmatched_dropped = 0;  // replies to another request
  uint64_t stale_drained = 0;      // arrived while no request waited
  uint64_t replaced = 0;           // a second reply in one wait replaced the first
  uint64_t stream_resets = 0;      // stream links dropped after a failure or stray bytes
  uint64_t renewals = 0;           // datagram links renewed before a request
};

class Exchange final : public EndpointListener {
 public:
  // Listens to link for its whole life; link and clock outlive it.
  Exchange(Endpoint& link, Clock& clock);
  ~Exchange() override;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void SetObserver(Observer* observer) { observer_ = observer; }
  // Takes the link's notifications back (after a Pipeline borrowed them).
  void Attach() { link_.SetListener(this); }
  // Datagrams longer than this are dropped and counted. Default: 32767.
  void SetMaxReplySize(size_t bytes) { max_reply_ = bytes; }

  // --- Blocking face ------------------------------------------------------
  // Lets pending events run once (so stale arrivals are drained, not judged),
  // sends request and waits for its reply through pump. timeout_seconds is
  // strict: the wait fails once more than that has passed since the send.
  // The link's send errors are raised (Error).
  const Result& Run(EventPump& pump, std::span<const uint8_t> request, const ReplyRule& rule,
                    double timeout_seconds);
  // Run in its three steps, for a caller that acts between them. A link
  // that is renewed for the next request (see Start) has nothing worth
  // draining: it is renewed here and the pump is not run.
  // Drain also chooses the link for the next Start, as Prepare does.
  void Drain(EventPump& pump, const ReplyRule& next);
  const Result& Wait(EventPump& pump);

  // The identity of the socket or connection the next Start sends on
  // (Endpoint::LinkId): after Drain or Prepare, the one they chose; a PLC
  // holds its unlock and monitor registration per identity. Over TCP or
  // from a fixed local port it changes only when the connection or socket
  // is renewed.
  uint64_t LinkId() const { return link_.LinkId(); }

  // --- Non-blocking face --------------------------------------------------
  // Sends request and starts the deadline. Arrivals before this were stale.
  // When rule cannot tell requests apart, a datagram link sends from a
  // socket quiet for the pool's quiet time (where the local port is the
  // system's choice; see QuietPool for the bound), and a stream link that
  // has delivered a reply nobody asked for is reconnected.
  // Start uses the link Drain or Prepare chose for it, without choosing
  // again; a Start with neither before it chooses by itself. (A stream
  // that delivered bytes after Prepare is renewed all the same.)
  void Start(std::span<const uint8_t> request, const ReplyRule& rule, double timeout_seconds);
  // Chooses the link for the next Start as it would (a quiet socket of the
  // pool, a new connection after an extra reply) without running a pump,
  // so that LinkId() names it.
  void Prepare(const ReplyRule& next);
  // Judges what the link delivered since the last call, or checks the
  // deadline: kPending while the wait goes on.
  Outcome Advance();
  // Seconds left before the deadline, as of the last Start or Advance
  // (negative once past it).
  double TimeLeft() const { return left_; }
  bool pending() const { return rule_ != nullptr; }
  // Gives up the request waiting, if any (a caller cancelled it): its
  // outcome is kNoReply, and a reply that comes later can never be taken
  // for the next request's (its socket is retired, its connection closed).
  void Abandon();
  const Result& result() const { return result_; }

  const Counters& counters() const { return counters_; }

  // EndpointListener: the link's notifications.
  void DataArrival(int32_t bytesTotal) override;
  void SocketError(int16_t number, const std::string& description) override;

 private:
  Outcome Finish(Outcome outcome);
  // Stream links: cuts what has arrived into replies, keeping the last one
  // that matches.
  void CutStream();
  void ResetStream();
  // Before a request: what the stream delivered while nothing waited.
  void DropUnasked(const ReplyRule& rule);
  // Whether a request under rule starts on a renewed link.
  bool Renews(const ReplyRule& rule) const;
  // Before a request on a stream: a new connection when the last one
  // delivered a reply nobody asked for.
  void PrepareStream(const ReplyRule& next);

  Endpoint& link_;
  Clock& clock_;
  const bool stream_;
  std::vector<uint8_t> stream_buffer_;
  bool malformed_stream_ = false;
  // The stream delivered a reply nobody asked for in the last wait: the
  // peer duplicates replies, so the next request whose frame has no serial
  // number starts on a new connection.
  bool stream_unasked_ = false;
  std::string malformed_detail_;
  Observer* observer_ = nullptr;
  size_t max_reply_ = 32767;

  const ReplyRule* rule_ = nullptr;  // set while a request waits
  double limit_ = 0;
  double start_ = 0;
  double left_ = 0;
  bool arrived_ = false;
  int16_t error_number_ = 0;
  bool prepared_ = false;  // Drain or Prepare chose the link for the next Start
  bool renewed_ = false;   // ... and renewed a datagram link to choose it: not again
  std::vector<uint8_t> incoming_;
  std::vector<uint8_t> scratch_;
  Result result_;
  Counters counters_;
};

}  // namespace ravodur::exchange

#endif  // RAVODUR_EXCHANGE_EXCHANGE_H_
