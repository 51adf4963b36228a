#include "client/async_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "client/reply_rule.h"
#include "client/session.h"
#include "exchange/exchange.h"
#include "exchange/pipeline.h"
#include "host/epoll_pump.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {

struct AsyncClient::Impl {
  struct Running {
    CallId id = 0;
    Call call;
    CallStep step;           // the step under way
    bool has_step = false;   // step is taken from call and not yet done
    bool sent = false;       // a request waits for its reply
    bool monitored = false;  // a monitor read: the registration comes first
    bool registers = false;  // the explicit registration: done once it is made
    // What the session keeps of the step, and what went out for it: its
    // unlock, or the step's own request.
    Session::Request session_request;
    Session::Step sent_as = Session::Step::kRequest;
    int attempt = 0;
    frame::EncodedRequest request;
    std::unique_ptr<CodecReplyRule> rule;
    size_t slot = 0;  // 4E: its slot in the pipeline
    double deadline = 0;
    size_t written = 0;  // values the steps before this one wrote
  };
  using It = std::list<Running>::iterator;
  enum class Sent { kSent, kEnded, kHeld };

  Impl(ClientOptions o, Host& h)
      : options(std::move(o)),
        host(h),
        planner(options),
        clock(MakeMonotonicClock()),
        link(options.transport == Transport::kTcp
                 ? MakeTcpEndpoint(pump, options.timeout, TcpConnect::kInBackground)
                 : MakeUdpEndpoint(pump)) {
    link->LocalPort(options.local_port);
    link->RemotePort(options.port);
    link->RemoteHost(options.host);
    link->Protocol(options.transport == Transport::kTcp ? Endpoint::kTcp : Endpoint::kUdp);
    // Only 4E replies name their request: other frames keep one in flight.
    if (options.frame == Frame::k4E) {
      pipeline = std::make_unique<exchange::Pipeline>(*link, *clock);
    } else {
      exchange = std::make_unique<exchange::Exchange>(*link, *clock);
    }
    session = std::make_unique<Session>(Session::Settings{options.password, false}, *link);
  }

  ~Impl() { link->Close(); }

  std::string Peer() const { return options.host + ":" + std::to_string(options.port); }
  double Timeout() const { return static_cast<double>(options.timeout.count()) / 1000; }

  // Sends what the session says goes out next for the call's step (its
  // unlock, or the step's request), taking the next step when none is under
  // way. kEnded: the call ended instead (no step left, or the request could
  // not be sent); kHeld: it waits for another call's unlock.
  Sent Send(It it) {
    Running& r = *it;
    if (!r.has_step) {
      if (r.call.steps.empty()) {
        End(it, nullptr);
        return Sent::kEnded;
      }
      r.step = std::move(r.call.steps.front());
      r.call.steps.pop_front();
      r.has_step = true;
      r.session_request = {r.monitored};
      r.attempt = 0;
    }
    // The session's unlock and registration belong to the socket the
    // request goes out on: chosen first.
    if (exchange) exchange->Prepare(frame_rule);
    r.sent_as = session->Next(r.session_request);
    if (r.sent_as == Session::Step::kRequest && r.registers) {
      // Registered (or unlocked and registered): nothing more to send.
      r.has_step = false;
      r.call.steps.clear();
      End(it, nullptr);
      return Sent::kEnded;
    }
    if (r.sent_as != Session::Step::kRequest) {
      // One unlock or registration for a link, whoever's request needs it.
      if (preparing != 0 && preparing != r.id) return Sent::kHeld;
      preparing = r.id;
    }
    frame::FrameOptions o = planner.codec();
    o.serial = next_serial++;
    try {
      // The password is checked when first used, as the blocking client
      // does: a bad one fails the call.
      if (r.sent_as == Session::Step::kUnlock && !unlock) unlock = planner.Unlock(options.password);
      const CallStep& what = r.sent_as == Session::Step::kUnlock     ? unlock->steps.front()
                             : r.sent_as == Session::Step::kRegister ? registration->steps.front()
                                                                     : r.step;
      auto encoded = what.encode(o);
      if (!encoded.ok()) throw std::invalid_argument(encoded.error());
      r.request = std::move(encoded).value();
      r.rule = std::make_unique<CodecReplyRule>(r.request.expect);
      ++stats.requests;
      if (exchange) {
        // Without a serial number a late or duplicated reply cannot be told
        // from this one's: the exchange renews the link (see Client).
        exchange->Drain(pump, *r.rule);
        exchange->Start(r.request.bytes, *r.rule, Timeout());
      } else {
        // What came while nothing waited answers nothing: let it arrive now.
        if (!pipeline->waiting()) pump.RunOnce(std::chrono::milliseconds(0));
        r.slot = pipeline->Start(r.request.bytes, *r.rule, Timeout());
      }
      r.sent = true;
      r.deadline = clock->Now() + Timeout();
      return Sent::kSent;
    } catch (const Error& e) {
      if (preparing == r.id) preparing = 0;
      DropLink();
      Fail(it, ConnectionError(e.what(), e.code()));
    } catch (PlcError& e) {
      if (preparing == r.id) preparing = 0;
      e.set_written(r.written);
      End(it, std::current_exception());
    } catch (...) {
      if (preparing == r.id) preparing = 0;
      End(it, std::current_exception());
    }
    return Sent::kEnded;
  }

  // What went out for call it ended with result (connecting: a TCP connect
  // was still under way before its end). A read that timed out goes again
  // (options.retries) before the session sees the outcome.
  void Settle(It it, exchange::Outcome outcome, const exchange::Result& result, bool connecting) {
    Running& r = *it;
    r.sent = false;
    if (preparing == r.id) preparing = 0;
    try {
      switch (outcome) {
        case exchange::Outcome::kNoReply:
          // A connect that timed out is the link's failure, not the PLC's
          // silence: raised as the blocking client raises it, untried again.
          if (connecting) {
            DropLink();
            throw ConnectionError("connect to " + Peer() + ": " + std::strerror(ETIMEDOUT),
                                  ETIMEDOUT);
          }
          if (r.sent_as == Session::Step::kRequest && r.step.is_read &&
              r.attempt < options.retries) {
            ++r.attempt;
            ++stats.retries;
            Send(it);
            return;
          }
          break;
        case exchange::Outcome::kSocketError:
          DropLink();
          break;
        default:
          break;
      }
      const bool locked = outcome == exchange::Outcome::kEndCode && LockedByPassword(result);
      if (session->Took(r.session_request, r.sent_as, outcome, locked) == Session::Then::kNext) {
        Send(it);
        return;
      }
      if (outcome == exchange::Outcome::kReply && r.sent_as == Session::Step::kRequest) {
        if (r.step.take) r.step.take(result.data(), r.request.expect, r.call.steps);
        r.written += r.step.values;
        r.has_step = false;
        Send(it);
        return;
      }
      ThrowFailure(result, r.request.expect, planner.codec().frame, options);
    } catch (PlcError& e) {
      e.set_written(r.written);
      End(it, std::current_exception());
    } catch (...) {
      End(it, std::current_exception());
    }
  }

  template <typename E>
  void Fail(It it, E error) {
    error.set_written(it->written);
    End(it, std::make_exception_ptr(std::move(error)));
  }

  void End(It it, std::exception_ptr error) {
    const CallId id = it->id;
    calls.erase(it);
    host.Done(id, std::move(error));
  }

  // Judges what the link delivered and what passed its deadline, then sends
  // what waits for its turn.
  void Collect() {
    const bool connecting = pump.Connecting();
    if (exchange) {
      if (!calls.empty() && calls.front().sent) {
        const exchange::Outcome o = exchange->Advance();
        if (o != exchange::Outcome::kPending) {
          Settle(calls.begin(), o, exchange->result(), connecting);
        }
      }
    } else {
      pipeline->Advance();
      for (It it = calls.begin(); it != calls.end();) {
        const It next = std::next(it);
        if (it->sent) {
          const exchange::Result& r = pipeline->result(it->slot);
          if (r.outcome != exchange::Outcome::kPending) Settle(it, r.outcome, r, connecting);
        }
        it = next;
      }
      pipeline->Trim();
    }
    SendWaiting();
  }

  void SendWaiting() {
    if (exchange) {
      while (!calls.empty() && !calls.front().sent && Send(calls.begin()) == Sent::kEnded) {
      }
      return;
    }
    for (It it = calls.begin(); it != calls.end();) {
      const It next = std::next(it);
      if (!it->sent) Send(it);
      it = next;
    }
  }

  void Abandon(Running& r) {
    if (preparing == r.id) preparing = 0;
    if (!r.sent) return;
    r.sent = false;
    if (exchange) {
      exchange->Abandon();
      // Whatever of the abandoned request is still on its way must find the
      // socket or connection gone, as after an interrupted blocking call.
      DropLink();
    } else {
      // Its reply, should it come, names a serial nobody waits for.
      pipeline->Abandon(r.slot);
    }
  }

  void DropLink() {
    link->Close();
    session->Dropped();
    if (options.transport == Transport::kTcp) ++links_dropped;
  }

  ClientOptions options;
  Host& host;
  CallPlanner planner;
  std::unique_ptr<Clock> clock;
  EpollPump pump;
  std::unique_ptr<Endpoint> link;
  std::optional<Call> unlock;                    // the session's unlock request
  std::unique_ptr<exchange::Exchange> exchange;  // 1E, 3E
  std::unique_ptr<exchange::Pipeline> pipeline;  // 4E
  const CodecReplyRule frame_rule = FrameRule(planner.codec());
  std::unique_ptr<Session> session;
  std::optional<Call> registration;  // the session's monitor registration
  CallId preparing = 0;              // the call whose unlock or registration is under way
  std::list<Running> calls;          // in the order submitted
  CallId next_id = 1;
  uint16_t next_serial = 1;
  uint64_t links_dropped = 0;
  Client::Statistics stats;
};

AsyncClient::AsyncClient(ClientOptions options, Host& host)
    : impl_(std::make_unique<Impl>(std::move(options), host)) {}

AsyncClient::~AsyncClient() = default;

const ClientOptions& AsyncClient::options() const {
  return impl_->options;
}

const CallPlanner& AsyncClient::planner() const {
  return impl_->planner;
}

AsyncClient::CallId AsyncClient::next_id() const {
  return impl_->next_id;
}

AsyncClient::CallId AsyncClient::Submit(Call call, bool monitored) {
  Impl& m = *impl_;
  const CallId id = m.next_id++;
  m.calls.push_back({});
  m.calls.back().id = id;
  m.calls.back().call = std::move(call);
  m.calls.back().monitored = monitored;
  m.SendWaiting();
  return id;
}

AsyncClient::CallId AsyncClient::SubmitRegistration(const std::vector<std::string>& words,
                                                    const std::vector<std::string>& dwords) {
  Impl& m = *impl_;
  Call registration = m.planner.RegisterMonitor(words, dwords);
  // Monitor reads (and registrations) submitted before this one were
  // planned for the points registered then: after this one they would read
  // the new points under the old ones' names. They end unanswered, and one
  // on its way is abandoned (its reply, should it come, is never taken).
  for (auto it = m.calls.begin(); it != m.calls.end();) {
    const auto next = std::next(it);
    if (it->monitored) {
      m.Abandon(*it);
      m.End(it, std::make_exception_ptr(
                    Error(errc::kInterrupted, LibraryCategory(),
                          "a newer monitor registration replaced the one this call was for")));
    }
    it = next;
  }
  m.registration = registration;
  m.session->WantMonitor();
  const CallId id = m.next_id++;
  m.calls.push_back({});
  m.calls.back().id = id;
  m.calls.back().call = std::move(registration);
  m.calls.back().monitored = true;
  m.calls.back().registers = true;
  m.SendWaiting();
  return id;
}

void AsyncClient::Cancel(CallId id) {
  Impl& m = *impl_;
  const auto it = std::find_if(m.calls.begin(), m.calls.end(),
                               [id](const Impl::Running& r) { return r.id == id; });
  if (it == m.calls.end()) return;
  m.Abandon(*it);
  m.calls.erase(it);
  m.SendWaiting();
}

int AsyncClient::Descriptor() const {
  return impl_->pump.descriptor();
}

void AsyncClient::HandleReady() {
  impl_->pump.RunOnce(std::chrono::milliseconds(0));
  impl_->Collect();
}

void AsyncClient::Advance() {
  impl_->Collect();
}

double AsyncClient::TimeLeft() const {
  const Impl& m = *impl_;
  double nearest = std::numeric_limits<double>::infinity();
  for (const Impl::Running& r : m.calls) {
    if (r.sent) nearest = std::min(nearest, r.deadline);
  }
  return nearest - m.clock->Now();
}

void AsyncClient::Close() {
  Impl& m = *impl_;
  while (!m.calls.empty()) {
    m.Abandon(m.calls.front());
    m.Fail(m.calls.begin(), ConnectionError("the client was closed during the call", 0));
  }
  m.DropLink();
}

Client::Statistics AsyncClient::statistics() const {
  const Impl& m = *impl_;
  Client::Statistics s = m.stats;
  s.strangers_dropped = m.link->StrangersDropped();
  const exchange::Counters& c = m.exchange ? m.exchange->counters() : m.pipeline->counters();
  s.unmatched_dropped = c.unmatched_dropped;
  s.stale_drained = c.stale_drained;
  s.reconnects = c.stream_resets + m.links_dropped;
  return s;
}

}  // namespace ravodur
