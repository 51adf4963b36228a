#include "collect/collector.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <queue>
#include <system_error>
#include <unordered_map>

#include "client/reply_rule.h"
#include "collect/plan.h"
#include "exchange/exchange.h"
#include "host/writable_interest.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur::collect {

namespace {

constexpr double kFirstPause = 0.25;
constexpr double kLongestPause = 30;

// Whether a value moved past a deadband (0 for on-change). NaN, a float
// register never set, is a value of its own: a change to or from it counts,
// a NaN that stays NaN does not (NaN compares unequal even to itself).
bool Moved(double now, double last, double deadband) {
  if (std::isnan(now) || std::isnan(last)) return std::isnan(now) != std::isnan(last);
  return std::abs(now - last) > deadband;
}

int64_t UtcMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The links' descriptors in one epoll set; each remembers its PLC.
class EpollPump final : public EventPump {
 public:
  EpollPump() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  ~EpollPump() override { close(fd_); }

  void Watch(EventSource* source) override {
    epoll_event e{};
    // A TCP link that is connecting waits to become writable.
    const auto* interest = dynamic_cast<const WritableInterest*>(source);
    e.events = EPOLLIN;
    if (interest != nullptr && interest->AwaitsWritable()) e.events |= EPOLLOUT;
    e.data.ptr = source;
    epoll_ctl(fd_, EPOLL_CTL_ADD, source->Descriptor(), &e);
    owner_[source] = binding_;
  }
  void Unwatch(EventSource* source) override {
    epoll_ctl(fd_, EPOLL_CTL_DEL, source->Descriptor(), nullptr);
    owner_.erase(source);
  }
  void RunOnce(std::chrono::milliseconds max_wait) override {
    Wait(static_cast<int>(max_wait.count()), [](EventSource* s, size_t) { s->HandleReady(); });
  }

  // Sources opened from now on belong to PLC plc.
  void Bind(size_t plc) { binding_ = plc; }

  template <typename F>
  void Wait(int timeout_ms, F&& ready) {
    epoll_event events[256];
    const int n = epoll_wait(fd_, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      auto* source = static_cast<EventSource*>(events[i].data.ptr);
      const auto it = owner_.find(source);
      // A source closed by an earlier handler in this batch is gone.
      if (it != owner_.end()) ready(source, it->second);
    }
  }

 private:
  int fd_;
  size_t binding_ = 0;
  std::unordered_map<EventSource*, size_t> owner_;
};

struct GroupRun {
  const GroupConfig* config = nullptr;
  std::vector<PlannedRead> reads;
  std::vector<std::vector<std::string>> names;  // per tag, its elements
  // The last recorded value and quality of each tag's elements.
  std::vector<std::vector<Value>> last;
  std::vector<std::vector<Quality>> last_quality;
  double next_due = 0;
  double interval = 1;
  size_t outstanding = 0;  // reads of the current cycle not finished
};

struct PlcRun {
  PlcConfig config;
  std::unique_ptr<Endpoint> link;
  std::unique_ptr<exchange::Exchange> exchange;
  frame::FrameOptions codec;
  uint16_t serial = 1;
  std::vector<GroupRun> groups;
  std::deque<std::pair<size_t, size_t>> queue;  // (group, read) waiting to be sent
  // The read in flight.
  bool busy = false;
  size_t group = 0, read = 0;
  frame::EncodedRequest request;
  std::unique_ptr<CodecReplyRule> rule;
  uint64_t deadline_generation = 0;
  // Reachability.
  int online = -1;  // unknown until the first outcome
  int failures = 0;
  double retry_at = 0;
};

struct Event {
  double time;
  uint32_t plc;
  uint32_t group;  // kDue
  bool due;        // else the deadline of the read in flight
  uint64_t generation;
  bool operator>(const Event& o) const { return time > o.time; }
};

}  // namespace

struct Collector::Impl {
  Config config;
  std::unique_ptr<Clock> clock = MakeMonotonicClock();
  EpollPump pump;
  std::vector<std::unique_ptr<PlcRun>> plcs;
  std::vector<Sink*> sinks;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::vector<Sample> batch;
  std::vector<Value> values;
  CollectorStats stats;

  explicit Impl(Config c) : config(std::move(c)) {
    const double start = clock->Now();
    for (uint32_t p = 0; p < config.plcs.size(); ++p) {
      auto run = std::make_unique<PlcRun>();
      run->config = config.plcs[p];
      const PlcConfig& pc = run->config;
      run->link = pc.transport == LinkKind::kTcp
                      ? MakeTcpEndpoint(pump, std::chrono::milliseconds(pc.timeout_ms),
                                        TcpConnect::kInBackground)
                      : MakeUdpEndpoint(pump);
      run->link->RemotePort(pc.port);
      run->link->RemoteHost(pc.host);
      run->link->Protocol(pc.transport == LinkKind::kTcp ? Endpoint::kTcp : Endpoint::kUdp);
      run->exchange = std::make_unique<exchange::Exchange>(*run->link, *clock);
      run->codec = CodecOptions(pc);
      for (uint32_t g = 0; g < pc.groups.size(); ++g) {
        GroupRun gr;
        gr.config = &pc.groups[g];
        gr.reads = PlanGroup(pc, pc.groups[g]);
        for (const TagConfig& t : pc.groups[g].tags) {
          gr.names.push_back(ElementNames(t));
          gr.last.emplace_back(gr.names.back().size());
          gr.last_quality.emplace_back(gr.names.back().size(), Quality::kGood);
        }
        gr.interval = pc.groups[g].interval_ms / 1000.0;
        // Spread the first reads of many PLCs over the interval.
        gr.next_due =
            start + gr.interval * (config.plcs.size() > 1 ? double(p) / config.plcs.size() : 0);
        events.push({gr.next_due, p, g, true, 0});
        run->groups.push_back(std::move(gr));
      }
      plcs.push_back(std::move(run));
    }
  }

  ~Impl() {
    for (auto& p : plcs) p->link->Close();
  }

  void RunOnce(int max_wait_ms) {
    double now = clock->Now();
    int wait = max_wait_ms;
    if (!events.empty())
      wait = std::min<double>(wait, std::max(0.0, std::ceil((events.top().time - now) * 1000)));
    for (Sink* s : sinks) wait = std::min(wait, s->MaxSleepMs());
    double woke = -1;
    pump.Wait(wait, [&](EventSource* source, size_t p) {
      if (woke < 0) woke = clock->Now();
      // A link that finishes connecting watches itself again, for its PLC.
      pump.Bind(p);
      source->HandleReady();
      PlcRun& plc = *plcs[p];
      if (!plc.busy) return;
      const exchange::Outcome o = plc.exchange->Advance();
      if (o != exchange::Outcome::kPending) Complete(p, o);
    });
    now = clock->Now();
    while (!events.empty() && events.top().time <= now) {
      const Event e = events.top();
      events.pop();
      if (e.due)
        Due(e, now);
      else
        Deadline(e, now);
    }
    if (!batch.empty()) {
      for (Sink* s : sinks) s->Write(batch);
      stats.samples += batch.size();
      batch.clear();
    }
    for (Sink* s : sinks) s->Tick(now);
    stats.longest_turn = std::max(stats.longest_turn, clock->Now() - (woke < 0 ? now : woke));
  }

  void Due(const Event& e, double now) {
    PlcRun& plc = *plcs[e.plc];
    GroupRun& g = plc.groups[e.group];
    stats.latest_start = std::max(stats.latest_start, now - g.next_due);
    g.next_due += g.interval;
    while (g.next_due <= now) {
      g.next_due += g.interval;
      ++stats.missed_deadlines;
    }
    events.push({g.next_due, e.plc, e.group, true, 0});
    if (plc.failures > 0 && now < plc.retry_at) return;
    if (g.outstanding > 0) {
      ++stats.missed_deadlines;
      return;
    }
    ++stats.cycles;
    g.outstanding = g.reads.size();
    for (size_t r = 0; r < g.reads.size(); ++r) plc.queue.emplace_back(e.group, r);
    if (!plc.busy) StartNext(e.plc, now);
  }

  void Deadline(const Event& e, double now) {
    PlcRun& plc = *plcs[e.plc];
    if (!plc.busy || e.generation != plc.deadline_generation) return;
    const exchange::Outcome o = plc.exchange->Advance();
    if (o == exchange::Outcome::kPending) {
      events.push({now + std::max(plc.exchange->TimeLeft(), 0.0005), e.plc, 0, false,
                   plc.deadline_generation});
      return;
    }
    Complete(e.plc, o);
  }

  void StartNext(uint32_t p, double now) {
    PlcRun& plc = *plcs[p];
    while (!plc.queue.empty() && !plc.busy) {
      const auto [g, r] = plc.queue.front();
      plc.queue.pop_front();
      frame::FrameOptions o = plc.codec;
      o.serial = plc.serial++;
      auto encoded = EncodeRead(o, *plc.groups[g].config, plc.groups[g].reads[r]);
      if (!encoded.ok()) {  // the configuration's check makes this unreachable
        --plc.groups[g].outstanding;
        continue;
      }
      plc.group = g;
      plc.read = r;
      plc.request = std::move(encoded).value();
      plc.rule = std::make_unique<CodecReplyRule>(plc.request.expect);
      plc.busy = true;
      ++stats.requests;
      // The exchange renews the link (a fresh socket) for a frame without
      // serial numbers: bind its descriptor to this PLC.
      pump.Bind(p);
      try {
        plc.exchange->Start(plc.request.bytes, *plc.rule, plc.config.timeout_ms / 1000.0);
      } catch (const Error&) {
        plc.link->Close();
        Complete(p, exchange::Outcome::kSocketError);
        return;
      }
      ++plc.deadline_generation;
      events.push({now + plc.config.timeout_ms / 1000.0, p, 0, false, plc.deadline_generation});
    }
  }

  void SetOnline(PlcRun& plc, bool online) {
    if (plc.online == int(online)) return;
    plc.online = online;
    for (Sink* s : sinks) s->PlcStatus(plc.config.name, online);
  }

  void Complete(uint32_t p, exchange::Outcome outcome) {
    PlcRun& plc = *plcs[p];
    plc.busy = false;
    const int64_t at = UtcMicros();
    const double now = clock->Now();
    GroupRun& g = plc.groups[plc.group];
    const PlannedRead& read = g.reads[plc.read];
    if (g.outstanding > 0) --g.outstanding;
    const exchange::Result& result = plc.exchange->result();
    values.clear();
    Quality quality = Quality::kGood;
    switch (outcome) {
      case exchange::Outcome::kReply:
        if (DecodeRead(plc.request.expect, result.data(), *g.config, read, values)) {
          quality = Quality::kBadReply;
          values.clear();
        }
        break;
      case exchange::Outcome::kEndCode: {
        quality = Quality::kEndCode;
        const auto& c = result.judgement.end_code;
        if (!c.empty()) values.emplace_back(double(c[0] | (c.size() > 1 ? c[1] << 8 : 0)));
        break;
      }
      case exchange::Outcome::kBadReply:
        quality = Quality::kBadReply;
        break;
      default:
        quality = Quality::kTimeout;
        break;
    }
    Record(plc, g, read, quality, at);
    if (quality == Quality::kGood)
      ++stats.replies;
    else
      ++stats.failures;
    if (quality == Quality::kTimeout) {
      ++plc.failures;
      plc.retry_at = now + std::min(kLongestPause, kFirstPause * std::pow(2.0, plc.failures - 1));
      // The rest of this cycle waits for the PLC to answer again.
      for (const auto& [qg, qr] : plc.queue) plc.groups[qg].outstanding = 0;
      plc.queue.clear();
      SetOnline(plc, false);
      return;
    }
    plc.failures = 0;
    SetOnline(plc, true);
    StartNext(p, now);
  }

  // Appends the read's samples: its values when good, else the failure for
  // every element (the end code as the value). Deadband and on-change tags
  // record only changes, and any change of quality; an array is recorded
  // whole when any of its elements changed.
  void Record(PlcRun& plc, GroupRun& g, const PlannedRead& read, Quality quality, int64_t at) {
    size_t v = 0;
    for (size_t t : read.tags) {
      const TagConfig& tag = g.config->tags[t];
      const size_t n = g.names[t].size();
      const size_t first_value = v;
      if (quality == Quality::kGood) v += n;
      auto value_of = [&](size_t e) -> Value {
        if (quality == Quality::kGood) return values[first_value + e];
        if (quality == Quality::kEndCode && !values.empty()) return values[0];
        return {};
      };
      bool keep = quality != Quality::kGood || !(tag.deadband || tag.on_change);
      for (size_t e = 0; e < n && !keep; ++e) {
        const Value& last = g.last[t][e];
        if (std::holds_alternative<std::monostate>(last) || g.last_quality[t][e] != quality) {
          keep = true;
        } else if (const double* now_value = std::get_if<double>(&values[first_value + e])) {
          keep = Moved(*now_value, std::get<double>(last), tag.deadband.value_or(0));
        } else {
          keep = values[first_value + e] != last;
        }
      }
      if (!keep) continue;
      for (size_t e = 0; e < n; ++e) {
        Value value = value_of(e);
        if (quality == Quality::kGood) g.last[t][e] = value;
        g.last_quality[t][e] = quality;
        batch.push_back({at, &plc.config.name, &g.names[t][e], std::move(value), quality, &tag.name,
                         static_cast<uint32_t>(e), static_cast<uint32_t>(n), &tag});
      }
    }
  }
};

Collector::Collector(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Collector::~Collector() = default;

void Collector::AddSink(Sink* sink) {
  impl_->sinks.push_back(sink);
}

void Collector::Run(const std::atomic<bool>& stop, double seconds) {
  const double end = impl_->clock->Now() + seconds;
  try {
    while (!stop.load(std::memory_order_relaxed)) {
      const double left = end - impl_->clock->Now();
      if (left <= 0) break;
      impl_->RunOnce(static_cast<int>(std::min(100.0, std::ceil(left * 1000))));
    }
  } catch (...) {
    // A sink that cannot write stops the run; the others still deliver
    // what they hold where they can.
    try {
      Flush();
    } catch (const std::exception&) {
    }
    throw;
  }
  Flush();
}

void Collector::RunOnce(int max_wait_ms) {
  impl_->RunOnce(max_wait_ms);
}

void Collector::Flush() {
  std::exception_ptr failed;
  for (Sink* s : impl_->sinks) {
    try {
      s->Flush();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

const CollectorStats& Collector::stats() const {
  return impl_->stats;
}
const Config& Collector::config() const {
  return impl_->config;
}

}  // namespace ravodur::collect
