#include "client/async_client.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "client/reply_rule.h"
#include "exchange/exchange.h"
#include "exchange/pipeline.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {

namespace {

// The link's socket in an epoll set of its own, which the host's loop
// watches. It never waits: a drain before a send takes what has arrived,
// and nothing more.
class LinkPump final : public EventPump {
 public:
  LinkPump() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw Error::FromErrno(errno, "epoll_create1");
  }
  ~LinkPump() override { ::close(fd_); }
  LinkPump(const LinkPump&) = delete;
  LinkPump& operator=(const LinkPump&) = delete;

  int descriptor() const { return fd_; }

  void Watch(EventSource* source) override {
    epoll_event e{};
    // A TCP link that is connecting waits to become writable.
    e.events = AwaitsWritable(source) ? EPOLLIN | EPOLLOUT : EPOLLIN;
    e.data.ptr = source;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, source->Descriptor(), &e) != 0 && errno == EEXIST) {
      ::epoll_ctl(fd_, EPOLL_CTL_MOD, source->Descriptor(), &e);
    }
    source_ = source;
  }
  void Unwatch(EventSource* source) override {
    if (source_ != source) return;
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, source->Descriptor(), nullptr);
    source_ = nullptr;
  }
  void RunOnce(std::chrono::milliseconds /*max_wait*/) override {
    if (source_ != nullptr) source_->HandleReady();
  }

  // The set is readable: lets the link handle what is ready.
  void HandleReady() {
    epoll_event e{};
    if (::epoll_wait(fd_, &e, 1, 0) > 0 && source_ != nullptr) source_->HandleReady();
  }
  // A TCP connect is under way.
  bool Connecting() const { return source_ != nullptr && AwaitsWritable(source_); }

 private:
  static bool AwaitsWritable(const EventSource* source) {
    return (source->Interests() & EventSource::kWritable) != 0;
  }

  const int fd_;
  EventSource* source_ = nullptr;
};

}  // namespace

struct AsyncClient::Impl {
  struct Running {
    CallId id = 0;
    Call call;
    CallStep step;      // the step sent (or being sent)
    bool sent = false;  // its request waits for its reply
    int attempt = 0;
    frame::EncodedRequest request;
    std::unique_ptr<CodecReplyRule> rule;
    size_t slot = 0;  // 4E: its slot in the pipeline
    double deadline = 0;
    size_t written = 0;  // values the steps before this one wrote
  };
  using It = std::list<Running>::iterator;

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
  }

  ~Impl() { link->Close(); }

  std::string Peer() const { return options.host + ":" + std::to_string(options.port); }
  double Timeout() const { return static_cast<double>(options.timeout.count()) / 1000; }

  // Sends the call's next step, or its current one again (a retry). False
  // when the call ended instead (no step left, or the request could not be
  // sent).
  bool Send(It it, bool again) {
    Running& r = *it;
    if (!again) {
      if (r.call.steps.empty()) {
        End(it, nullptr);
        return false;
      }
      r.step = std::move(r.call.steps.front());
      r.call.steps.pop_front();
      r.attempt = 0;
    }
    frame::FrameOptions o = planner.codec();
    o.serial = next_serial++;
    try {
      auto encoded = r.step.encode(o);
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
      return true;
    } catch (const Error& e) {
      DropLink();
      Fail(it, ConnectionError(e.what(), e.code()));
    } catch (PlcError& e) {
      e.set_written(r.written);
      End(it, std::current_exception());
    } catch (...) {
      End(it, std::current_exception());
    }
    return false;
  }

  // The request of call it ended with result (connecting: a TCP connect was
  // still under way before its end).
  void Settle(It it, exchange::Outcome outcome, const exchange::Result& result, bool connecting) {
    Running& r = *it;
    r.sent = false;
    try {
      switch (outcome) {
        case exchange::Outcome::kReply:
          if (r.step.take) r.step.take(result.data(), r.request.expect, r.call.steps);
          r.written += r.step.values;
          Send(it, false);
          return;
        case exchange::Outcome::kNoReply:
          // A connect that timed out is the link's failure, not the PLC's
          // silence: raised as the blocking client raises it, untried again.
          if (connecting) {
            DropLink();
            throw ConnectionError("connect to " + Peer() + ": " + std::strerror(ETIMEDOUT),
                                  ETIMEDOUT);
          }
          if (r.step.is_read && r.attempt < options.retries) {
            ++r.attempt;
            ++stats.retries;
            Send(it, true);
            return;
          }
          break;
        case exchange::Outcome::kSocketError:
          DropLink();
          break;
        default:
          break;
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
      while (!calls.empty() && !calls.front().sent && !Send(calls.begin(), false)) {
      }
      return;
    }
    for (It it = calls.begin(); it != calls.end();) {
      const It next = std::next(it);
      if (!it->sent) Send(it, false);
      it = next;
    }
  }

  void Abandon(Running& r) {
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
    if (options.transport == Transport::kTcp) ++links_dropped;
  }

  ClientOptions options;
  Host& host;
  CallPlanner planner;
  std::unique_ptr<Clock> clock;
  LinkPump pump;
  std::unique_ptr<Endpoint> link;
  std::unique_ptr<exchange::Exchange> exchange;  // 1E, 3E
  std::unique_ptr<exchange::Pipeline> pipeline;  // 4E
  std::list<Running> calls;                      // in the order submitted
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

AsyncClient::CallId AsyncClient::Submit(Call call) {
  Impl& m = *impl_;
  const CallId id = m.next_id++;
  m.calls.push_back({});
  m.calls.back().id = id;
  m.calls.back().call = std::move(call);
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
  impl_->pump.HandleReady();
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
  m.link->Close();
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
