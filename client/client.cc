// The typed client: addresses parsed strictly, requests encoded by the frame
// codecs, one exchange per request over a UDP or TCP link, failures raised
// as typed exceptions.
#include "ravodur/client.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "client/call_plan.h"
#include "client/reply_rule.h"
#include "client/session.h"
#include "client/values.h"
#include "exchange/exchange.h"
#include "exchange/pipeline.h"
#include "frame/mc_data.h"
#include "frame/mc_request.h"
#include "frame/strict_address.h"
#include "host/interruptible_pump.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur {

namespace {

using frame::DeviceRef;

// Hands what the exchange sends and receives to the options' frame trace,
// with the secret of the request being sent (a password) masked.
class TraceObserver final : public exchange::Observer {
 public:
  explicit TraceObserver(const FrameTrace& trace) : trace_(trace) {}
  void OnSent(std::span<const uint8_t> bytes) override {
    if (secret_.size == 0 || secret_.offset + secret_.size > bytes.size()) {
      trace_(true, bytes, false);
      return;
    }
    std::vector<uint8_t> shown(bytes.begin(), bytes.end());
    std::fill_n(shown.begin() + static_cast<ptrdiff_t>(secret_.offset), secret_.size, '*');
    trace_(true, shown, false);
  }
  void OnArrival(std::span<const uint8_t> bytes, bool stale) override {
    trace_(false, bytes, stale);
  }
  void set_secret(frame::Secret secret) { secret_ = secret; }

 private:
  const FrameTrace& trace_;
  frame::Secret secret_;
};

// With 1E and 3E over UDP from a port of the system's choice, requests
// leave from a pool of sockets: the PLC holds a registration for one of
// them only. (An unlock is made on each socket at its first use.)
bool PortStays(const ClientOptions& o) {
  return o.transport == Transport::kTcp || o.frame == Frame::k4E || o.local_port != 0;
}

}  // namespace

// Hidden, as the control's state: none of it is the library's interface.
struct __attribute__((visibility("hidden"))) Client::Impl {
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        clock(MakeMonotonicClock()),
        poll_pump(options.interrupted ? MakePollEventPump() : nullptr),
        pump(WaitingPump()),
        link(options.transport == Transport::kTcp ? MakeTcpEndpoint(*pump, options.timeout)
                                                  : MakeUdpEndpoint(*pump)),
        observer(options.frame_trace),
        exchange(*link, *clock),
        planner(options),
        codec(planner.codec()),
        frame_rule(FrameRule(codec)),
        session({options.password, false}, *link) {
    if (options.frame_trace) exchange.SetObserver(&observer);
    link->LocalPort(options.local_port);
    link->RemotePort(options.port);
    link->RemoteHost(options.host);
    link->Protocol(options.transport == Transport::kTcp ? Endpoint::kTcp : Endpoint::kUdp);
  }

  ~Impl() { link->Close(); }

  // The pump a call waits through: a poll pump, or with an interrupted
  // hook one that asks the hook between slices of the poll pump's wait.
  std::unique_ptr<EventPump> WaitingPump() {
    if (!options.interrupted) return MakePollEventPump();
    return std::make_unique<InterruptiblePump>(*poll_pump, [this] {
      if (!options.interrupted()) return;
      // Whatever of the abandoned request is still on its way must find
      // the socket or connection gone.
      DropLink();
      throw Interrupted("the call to " + options.host + ":" + std::to_string(options.port) +
                        " was interrupted");
    });
  }

  DeviceRef Parse(std::string_view address) const {
    frame::AddressRules rules;
    rules.xy = codec.xy;
    const auto parsed = frame::ParseStrictAddress(address, rules);
    if (!parsed.ok()) RefuseCall(parsed.error);
    return {parsed.value.device, parsed.value.number};
  }

  // Sends one request made by encode (given the frame options with a fresh
  // serial number) and gives its outcome; expect is set to what its reply
  // must be.
  template <typename Encode>
  const exchange::Result& Attempt(Encode&& encode, frame::Expectation& expect) {
    frame::FrameOptions o = codec;
    o.serial = next_serial++;
    frame::EncodedRequest request = TakeOrRefuse(encode(o));
    expect = request.expect;
    const CodecReplyRule rule(request.expect);
    observer.set_secret(request.secret);
    ++stats.requests;
    const exchange::Result* result = nullptr;
    try {
      // Without a serial number a late or duplicated reply cannot be told
      // from this one's: the exchange sends from a socket of the pool that
      // has been quiet (when the local port is ours to choose), drained
      // before the send.
      exchange.Drain(*pump, rule);
      exchange.Start(request.bytes, rule, static_cast<double>(options.timeout.count()) / 1000);
      observer.set_secret({});
      result = &exchange.Wait(*pump);
    } catch (const Error& e) {
      observer.set_secret({});
      DropLink();
      throw ConnectionError(e.what(), e.code());
    }
    if (result->outcome == exchange::Outcome::kSocketError) DropLink();
    return *result;
  }

  // Runs one request of a call through the session: first the unlock or
  // the monitor registration it needs. Gives the reply's data, still in the
  // frame's code; a failure is raised. until_request: stop before the
  // request itself (an explicit registration is its own request).
  std::pair<std::vector<uint8_t>, frame::Expectation> Exchange(const CallStep& step,
                                                               bool monitored = false,
                                                               bool until_request = false) {
    Session::Request request{monitored};
    const int tries = step.is_read ? 1 + std::max(0, options.retries) : 1;
    int tried = 0;
    for (;;) {
      // The session's unlock and registration belong to the socket the
      // request goes out on: chosen first.
      exchange.Prepare(frame_rule);
      const Session::Step next = session.Next(request);
      if (next == Session::Step::kRequest && until_request) return {};
      frame::Expectation expect;
      const exchange::Result* result = nullptr;
      switch (next) {
        case Session::Step::kUnlock:
          result = &Attempt(planner.Unlock(options.password).steps.front().encode, expect);
          break;
        case Session::Step::kRegister:
          result = &Attempt(
              planner.RegisterMonitor(monitor_words, monitor_dwords).steps.front().encode, expect);
          break;
        case Session::Step::kRequest:
          result = &Attempt(step.encode, expect);
          // A read that went unanswered goes again, through the session: it
          // may leave from another socket, which it unlocks first.
          if (result->outcome == exchange::Outcome::kNoReply && ++tried < tries) {
            ++stats.retries;
            continue;
          }
          break;
      }
      if (session.Took(request, next, result->outcome, LockedByPassword(*result)) ==
          Session::Then::kNext)
        continue;
      if (result->outcome == exchange::Outcome::kReply && next == Session::Step::kRequest) {
        const auto data = result->data();
        return {std::vector<uint8_t>(data.begin(), data.end()), expect};
      }
      ThrowFailure(*result, expect, codec.frame, options);
    }
  }

  // Sends requests[i] for every i of which at once, their replies matched
  // by serial number, and gives their outcomes in that order.
  std::vector<exchange::Result> Pipelined(const std::vector<frame::EncodedRequest>& requests,
                                          const std::vector<size_t>& which) {
    std::vector<CodecReplyRule> rules;
    rules.reserve(which.size());
    for (const size_t i : which) rules.emplace_back(requests[i].expect);
    // The pipeline borrows the link's notifications for this call; the
    // exchange takes them back once the pipeline is gone (declared first,
    // so destroyed last), whichever way the call ends.
    struct GiveBack {
      exchange::Exchange& exchange;
      ~GiveBack() { exchange.Attach(); }
    } give_back{exchange};
    exchange::Pipeline pipeline(*link, *clock);
    if (options.frame_trace) pipeline.SetObserver(&observer);
    const double timeout = static_cast<double>(options.timeout.count()) / 1000;
    try {
      pump->RunOnce(std::chrono::milliseconds(0));
      std::vector<std::span<const uint8_t>> bytes;
      std::vector<const exchange::ReplyRule*> rule_of;
      for (size_t k = 0; k < which.size(); ++k) {
        bytes.emplace_back(requests[which[k]].bytes);
        rule_of.push_back(&rules[k]);
      }
      pipeline.StartAll(bytes, rule_of, timeout);
      stats.requests += which.size();
      pipeline.Wait(*pump);
    } catch (const Error& e) {
      DropLink();
      throw ConnectionError(e.what(), e.code());
    } catch (const Interrupted&) {
      exchange.Attach();  // the link went with the interruption
      throw;
    }
    pipelined_unmatched += pipeline.counters().unmatched_dropped;
    return pipeline.results();
  }

  // After a failure of the link: the next call opens a new socket or
  // connection, for which the PLC holds no unlock and no registration.
  void DropLink() {
    link->Close();
    session.Dropped();
    if (options.transport == Transport::kTcp) ++links_dropped;
  }

  template <typename T>
  static T Decoded(frame::Result<T>&& r) {
    if (!r.ok()) throw ProtocolError("malformed reply data: " + r.error());
    return std::move(r).value();
  }

  // Runs the requests of call in order. A failure says how many of the
  // values the steps before it wrote (PlcError::written): a split write is
  // not atomic.
  void Run(Call call, bool monitored = false) {
    size_t written = 0;
    while (!call.steps.empty()) {
      CallStep step = std::move(call.steps.front());
      call.steps.pop_front();
      try {
        auto [data, e] = Exchange(step, monitored);
        if (step.take) step.take(data, e, call.steps);
      } catch (PlcError& e) {
        e.set_written(written);
        throw;
      }
      written += step.values;
    }
  }

  // Runs the one request of call as it is: no unlock before it, nothing
  // sent again (the caller's own unlock or lock).
  void RunBare(Call call) {
    frame::Expectation expect;
    const exchange::Result& result = Attempt(call.steps.front().encode, expect);
    if (result.outcome != exchange::Outcome::kReply)
      ThrowFailure(result, expect, codec.frame, options);
  }

  std::vector<uint16_t> ReadWords(std::string_view address, size_t count) {
    auto out = std::make_shared<std::vector<uint16_t>>();
    Run(planner.ReadWords(address, count, out));
    return std::move(*out);
  }

  ClientOptions options;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<EventPump> poll_pump;  // under pump, with an interrupted hook
  std::unique_ptr<EventPump> pump;
  std::unique_ptr<Endpoint> link;
  TraceObserver observer;
  exchange::Exchange exchange;
  CallPlanner planner;
  const frame::FrameOptions& codec;
  std::mutex mutex;
  uint16_t next_serial = 1;
  uint64_t links_dropped = 0;
  uint64_t pipelined_unmatched = 0;
  const CodecReplyRule frame_rule;
  Session session;
  // The last monitor registration, made again on a new socket or connection.
  std::vector<std::string> monitor_words, monitor_dwords;
  Statistics stats;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const {
  return impl_->options;
}

std::vector<uint16_t> Client::ReadWords(std::string_view address, size_t count) {
  std::lock_guard lock(impl_->mutex);
  return impl_->ReadWords(address, count);
}

void Client::WriteWords(std::string_view address, std::span<const uint16_t> values) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.WriteWords(address, {values.begin(), values.end()}));
}

std::vector<std::vector<uint16_t>> Client::ReadWordsMany(
    const std::vector<std::pair<std::string, size_t>>& areas) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  const uint32_t limit = BatchLimit(m.options.frame, frame::Unit::kWord);
  std::vector<DeviceRef> heads;
  for (const auto& [address, count] : areas) {
    heads.push_back(m.Parse(address));
    if (count == 0 || count > limit) {
      RefuseCall(address + ": " + std::to_string(count) + " words do not fit one request (1.." +
                 std::to_string(limit) + ")");
    }
  }
  std::vector<std::vector<uint16_t>> out;
  if (m.options.frame != Frame::k4E) {
    for (const auto& [address, count] : areas) out.push_back(m.ReadWords(address, count));
    return out;
  }
  // Everything is encoded (and refused) before the first request leaves.
  std::vector<frame::EncodedRequest> requests;
  for (size_t i = 0; i < areas.size(); ++i) {
    frame::FrameOptions o = m.codec;
    o.serial = m.next_serial++;
    requests.push_back(TakeOrRefuse(frame::EncodeBatchRead(
        o, heads[i], frame::Unit::kWord, static_cast<uint32_t>(areas[i].second))));
  }
  m.Exchange({}, false, true);  // the unlock a new link needs first
  out.resize(areas.size());
  // Rounds of the requests still without their data: those that timed out
  // go again (options.retries), each with a new serial number.
  std::vector<size_t> due(areas.size());
  for (size_t i = 0; i < due.size(); ++i) due[i] = i;
  for (int attempt = 0;; ++attempt) {
    std::vector<exchange::Result> results = m.Pipelined(requests, due);
    std::vector<size_t> again;
    for (size_t k = 0; k < due.size(); ++k) {
      const size_t i = due[k];
      const exchange::Result& r = results[k];
      if (r.outcome == exchange::Outcome::kReply) {
        out[i] = Impl::Decoded(frame::DecodeWords(requests[i].expect, r.data()));
      } else if (r.outcome == exchange::Outcome::kNoReply && attempt < m.options.retries) {
        again.push_back(i);
      } else {
        if (r.outcome == exchange::Outcome::kSocketError) m.DropLink();
        ThrowFailure(r, requests[i].expect, m.codec.frame, m.options);
      }
    }
    if (again.empty()) return out;
    m.stats.retries += again.size();
    for (const size_t i : again) {
      frame::FrameOptions o = m.codec;
      o.serial = m.next_serial++;
      requests[i] = TakeOrRefuse(frame::EncodeBatchRead(o, heads[i], frame::Unit::kWord,
                                                        static_cast<uint32_t>(areas[i].second)));
    }
    due = std::move(again);
  }
}

std::vector<bool> Client::ReadBits(std::string_view address, size_t count) {
  std::lock_guard lock(impl_->mutex);
  auto out = std::make_shared<std::vector<bool>>();
  impl_->Run(impl_->planner.ReadBits(address, count, out));
  return std::move(*out);
}

void Client::WriteBits(std::string_view address, const std::vector<bool>& values) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.WriteBits(address, values));
}

namespace {

template <typename T>
std::vector<T> ReadTyped(Client& c, std::string_view address, size_t count) {
  if (count == 0) RefuseCall("a read of 0 values");
  return values::FromWords<T>(c.ReadWords(address, count * values::WordsPer<T>()));
}

template <typename T>
void WriteTyped(Client& c, std::string_view address, std::span<const T> v) {
  const std::vector<uint16_t> words = values::ToWords<T>(v);
  try {
    c.WriteWords(address, words);
  } catch (PlcError& e) {
    // Every request's limit is a whole number of 64-bit values.
    e.set_written(e.written() / values::WordsPer<T>());
    throw;
  }
}

}  // namespace

std::vector<int16_t> Client::ReadInt16(std::string_view a, size_t n) {
  return ReadTyped<int16_t>(*this, a, n);
}
std::vector<uint16_t> Client::ReadUInt16(std::string_view a, size_t n) {
  return ReadWords(a, n);
}
std::vector<int32_t> Client::ReadInt32(std::string_view a, size_t n) {
  if (impl_->planner.IsDwordDevice(a)) {
    const std::vector<uint32_t> v = ReadUInt32(a, n);
    return {v.begin(), v.end()};
  }
  return ReadTyped<int32_t>(*this, a, n);
}
std::vector<uint32_t> Client::ReadUInt32(std::string_view a, size_t n) {
  if (impl_->planner.IsDwordDevice(a)) {
    std::lock_guard lock(impl_->mutex);
    auto out = std::make_shared<std::vector<uint32_t>>();
    impl_->Run(impl_->planner.ReadDwords(a, n, out));
    return std::move(*out);
  }
  return ReadTyped<uint32_t>(*this, a, n);
}
std::vector<float> Client::ReadFloat(std::string_view a, size_t n) {
  return ReadTyped<float>(*this, a, n);
}
std::vector<double> Client::ReadDouble(std::string_view a, size_t n) {
  return ReadTyped<double>(*this, a, n);
}
void Client::WriteInt16(std::string_view a, std::span<const int16_t> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteUInt16(std::string_view a, std::span<const uint16_t> v) {
  WriteWords(a, v);
}
void Client::WriteInt32(std::string_view a, std::span<const int32_t> v) {
  if (impl_->planner.IsDwordDevice(a)) {
    const std::vector<uint32_t> u(v.begin(), v.end());
    return WriteUInt32(a, u);
  }
  WriteTyped(*this, a, v);
}
void Client::WriteUInt32(std::string_view a, std::span<const uint32_t> v) {
  if (impl_->planner.IsDwordDevice(a)) {
    std::lock_guard lock(impl_->mutex);
    impl_->Run(impl_->planner.WriteDwords(a, {v.begin(), v.end()}));
    return;
  }
  WriteTyped(*this, a, v);
}
void Client::WriteFloat(std::string_view a, std::span<const float> v) {
  WriteTyped(*this, a, v);
}
void Client::WriteDouble(std::string_view a, std::span<const double> v) {
  WriteTyped(*this, a, v);
}

std::string Client::ReadText(std::string_view address, size_t chars) {
  if (chars == 0) RefuseCall("a text of 0 characters");
  return values::TextFromWords(ReadWords(address, (chars + 1) / 2), chars);
}

void Client::WriteText(std::string_view address, std::string_view text, size_t size) {
  if (size == 0) RefuseCall("a text area of 0 bytes");
  std::string why;
  const auto words = values::TextToWords(text, size, &why);
  if (!words) RefuseCall(why);
  WriteWords(address, *words);
}

bool Client::ReadWordBit(std::string_view address) {
  std::lock_guard lock(impl_->mutex);
  auto out = std::make_shared<bool>(false);
  impl_->Run(impl_->planner.ReadWordBit(address, out));
  return *out;
}

void Client::ReadModifyWriteWordBit(std::string_view address, bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.ReadModifyWriteWordBit(address, on));
}

RandomReadResult Client::ReadRandom(const std::vector<std::string>& words,
                                    const std::vector<std::string>& dwords) {
  std::lock_guard lock(impl_->mutex);
  auto out = std::make_shared<RandomReadResult>();
  impl_->Run(impl_->planner.ReadRandom(words, dwords, out));
  return std::move(*out);
}

void Client::WriteRandomWords(const std::vector<std::pair<std::string, uint16_t>>& words,
                              const std::vector<std::pair<std::string, uint32_t>>& dwords) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.WriteRandomWords(words, dwords));
}

void Client::WriteRandomBits(const std::vector<std::pair<std::string, bool>>& bits) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.WriteRandomBits(bits));
}

std::vector<uint16_t> Client::ReadBlocks(const std::vector<BlockSpec>& word_blocks,
                                         const std::vector<BlockSpec>& bit_blocks) {
  std::lock_guard lock(impl_->mutex);
  auto out = std::make_shared<std::vector<uint16_t>>();
  impl_->Run(impl_->planner.ReadBlocks(word_blocks, bit_blocks, out));
  return std::move(*out);
}

void Client::RemoteRun(bool force, ClearMode clear) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.RemoteRun(force, clear));
}

void Client::RemoteStop() {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.RemoteStop());
}

void Client::RemotePause(bool force) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.RemotePause(force));
}

void Client::RemoteReset() {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.RemoteReset());
}

CpuModel Client::ReadCpuModel() {
  std::lock_guard lock(impl_->mutex);
  auto out = std::make_shared<CpuModel>();
  impl_->Run(impl_->planner.ReadCpuModel(out));
  return std::move(*out);
}

void Client::Close() {
  std::lock_guard lock(impl_->mutex);
  impl_->link->Close();
  impl_->session.Dropped();
}

void Client::Unlock(std::string_view password) {
  std::lock_guard lock(impl_->mutex);
  impl_->RunBare(impl_->planner.Unlock(password));
  impl_->session.UnlockedByHand();
}

void Client::Lock(std::string_view password) {
  std::lock_guard lock(impl_->mutex);
  impl_->RunBare(impl_->planner.Lock(password));
  impl_->session.LockedByHand();
}

void Client::Ping(std::string_view data) {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.Loopback(data, std::make_shared<std::string>()));
}

void Client::ClearError() {
  std::lock_guard lock(impl_->mutex);
  impl_->Run(impl_->planner.ClearError());
}

void Client::RegisterMonitor(const std::vector<std::string>& words,
                             const std::vector<std::string>& dwords) {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  if (!PortStays(m.options)) {
    RefuseCall(
        "monitor registration over UDP needs 4E or a fixed local_port: 1E and 3E send from a "
        "pool of sockets, and the PLC holds a registration for one of them only");
  }
  m.planner.RegisterMonitor(words, dwords);  // refuses bad addresses before anything changes
  m.monitor_words = words;
  m.monitor_dwords = dwords;
  m.session.WantMonitor();
  m.Exchange({}, true, true);
}

RandomReadResult Client::ReadMonitor() {
  std::lock_guard lock(impl_->mutex);
  Impl& m = *impl_;
  if (m.monitor_words.empty() && m.monitor_dwords.empty())
    RefuseCall("nothing is registered for monitoring: call RegisterMonitor first");
  auto out = std::make_shared<RandomReadResult>();
  const auto words = static_cast<uint32_t>(m.monitor_words.size());
  const auto dwords = static_cast<uint32_t>(m.monitor_dwords.size());
  m.Run(m.planner.ReadMonitor(words, dwords, out), true);
  return std::move(*out);
}

Client::Statistics Client::statistics() const {
  std::lock_guard lock(impl_->mutex);
  Statistics s = impl_->stats;
  s.strangers_dropped = impl_->link->StrangersDropped();
  s.unmatched_dropped = impl_->exchange.counters().unmatched_dropped + impl_->pipelined_unmatched;
  s.stale_drained = impl_->exchange.counters().stale_drained;
  s.reconnects = impl_->exchange.counters().stream_resets + impl_->links_dropped;
  return s;
}

}  // namespace ravodur
