#include "collect/collector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <queue>

#include "client/reply_rule.h"
#include "client/session.h"
#include "collect/log.h"
#include "collect/metrics.h"
#include "collect/plan.h"
#include "exchange/exchange.h"
#include "frame/mc_commands.h"
#include "host/epoll_pump.h"
#include "ravodur/endpoint.h"
#include "ravodur/error.h"
#include "ravodur/host.h"
#include "transport/tcp_endpoint.h"

namespace ravodur::collect {

namespace {

// How often the loop publishes its counters and looks at the sinks.
constexpr double kReportEvery = 0.25;
// An outbox's size worth a line in the log on the way up; below a tenth of
// the first, it counts as drained.
constexpr uint64_t kOutboxMarks[] = {1'000, 10'000, 100'000, 1'000'000};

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
  // The group read through monitor registration (the PLC holds one
  // registration), or -1.
  int monitored_group = -1;
  // The unlock, the registration and the back-off; step: what the request
  // in flight is.
  std::unique_ptr<Session> session;
  Session::Request request_state;
  Session::Step step = Session::Step::kRequest;
  std::deque<std::pair<size_t, size_t>> queue;  // (group, read) waiting to be sent
  // The read in flight.
  bool busy = false;
  size_t group = 0, read = 0;
  frame::EncodedRequest request;
  std::unique_ptr<CodecReplyRule> rule;
  uint64_t deadline_generation = 0;
  // Reachability.
  int online = -1;  // unknown until the first outcome
  // For the log and metrics.
  double sent_at = 0;
  double offline_since = 0;
  double error_logged_at = -1e18;
  std::string link_error;  // why the last request could not be sent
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
  // Reporting.
  Log* log = nullptr;
  MetricsBoard* board = nullptr;
  double summary_seconds = 60;
  bool started = false;
  std::vector<PlcMetrics> plc_metrics;
  double next_report = 0;
  double next_summary = 0;
  double summary_at = 0;
  CollectorStats at_summary;
  double period_lag = 0, period_turn = 0;  // since the last report
  std::vector<size_t> outbox_marks;        // per sink: marks passed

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
      run->session = std::make_unique<Session>(Session::Settings{pc.password, true}, *run->link);
      for (uint32_t g = 0; g < pc.groups.size(); ++g) {
        GroupRun gr;
        gr.config = &pc.groups[g];
        gr.reads = PlanGroup(pc, pc.groups[g]);
        if (run->monitored_group < 0 && MonitorFits(pc, pc.groups[g], gr.reads))
          run->monitored_group = static_cast<int>(g);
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
      if (run->monitored_group >= 0) run->session->WantMonitor();
      plcs.push_back(std::move(run));
      PlcMetrics m;
      m.name = pc.name;
      plc_metrics.push_back(std::move(m));
    }
  }

  ~Impl() {
    for (auto& p : plcs) p->link->Close();
  }

  void RunOnce(int max_wait_ms) {
    if (!started) Start();
    double now = clock->Now();
    int wait = max_wait_ms;
    if (!events.empty())
      wait = std::min<double>(wait, std::max(0.0, std::ceil((events.top().time - now) * 1000)));
    for (Sink* s : sinks) wait = std::min(wait, s->MaxSleepMs());
    double woke = -1;
    pump.Wait(std::chrono::milliseconds(wait), [&](EventSource* source, size_t p) {
      if (woke < 0) woke = clock->Now();
      // A link that finishes connecting watches itself again, for its PLC.
      pump.Tag(p);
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
    const double turn = clock->Now() - (woke < 0 ? now : woke);
    stats.longest_turn = std::max(stats.longest_turn, turn);
    period_turn = std::max(period_turn, turn);
    if ((log != nullptr || board != nullptr) && now >= next_report) Report(now);
  }

  void Start() {
    started = true;
    const double now = clock->Now();
    next_summary = now + summary_seconds;
    summary_at = now;
    outbox_marks.assign(sinks.size(), 0);
    if (log == nullptr) return;
    size_t groups = 0, tags = 0;
    for (const auto& p : plcs) {
      groups += p->groups.size();
      size_t plc_tags = 0;
      for (const GroupRun& g : p->groups) plc_tags += g.names.size();
      tags += plc_tags;
      const PlcConfig& c = p->config;
      log->Debug("plc configured", {{"plc", c.name},
                                    {"host", c.host},
                                    {"port", int(c.port)},
                                    {"transport", c.transport == LinkKind::kTcp ? "tcp" : "udp"},
                                    {"timeout_ms", int(c.timeout_ms)},
                                    {"groups", uint64_t(p->groups.size())},
                                    {"tags", uint64_t(plc_tags)}});
    }
    std::string names;
    for (Sink* s : sinks) names += (names.empty() ? "" : ",") + s->Counters().name;
    log->Info("start", {{"plcs", uint64_t(plcs.size())},
                        {"groups", uint64_t(groups)},
                        {"tags", uint64_t(tags)},
                        {"sinks", names.empty() ? "none" : names}});
  }

  // Publishes the counters, watches the outboxes, and says the summary
  // when it is due.
  void Report(double now) {
    next_report = now + kReportEvery;
    std::vector<SinkCounters> counters;
    for (Sink* s : sinks) counters.push_back(s->Counters());
    if (log != nullptr) WatchOutboxes(counters);
    if (board != nullptr) {
      Metrics m;
      m.plcs = plc_metrics;
      m.sinks = counters;
      m.samples = stats.samples;
      m.missed_deadlines = stats.missed_deadlines;
      m.loop_lag = period_lag;
      m.longest_turn = period_turn;
      m.published_at = SteadySeconds();
      board->Publish(std::move(m));
    }
    period_lag = period_turn = 0;
    if (log != nullptr && now >= next_summary) Summary(now, counters);
  }

  void WatchOutboxes(const std::vector<SinkCounters>& counters) {
    for (size_t i = 0; i < counters.size() && i < outbox_marks.size(); ++i) {
      const SinkCounters& c = counters[i];
      if (!c.outbox) continue;
      size_t passed = 0;
      while (passed < std::size(kOutboxMarks) && c.queued >= kOutboxMarks[passed]) ++passed;
      if (passed > outbox_marks[i]) {
        outbox_marks[i] = passed;
        log->Warning("outbox growing", {{"sink", c.name},
                                        {"queued", c.queued},
                                        {"past", kOutboxMarks[passed - 1]},
                                        {"connected", c.connected ? 1 : 0}});
      } else if (outbox_marks[i] > 0 && c.queued < kOutboxMarks[0] / 10) {
        outbox_marks[i] = 0;
        log->Info("outbox drained", {{"sink", c.name}, {"queued", c.queued}});
      }
    }
  }

  void Summary(double now, const std::vector<SinkCounters>& counters) {
    next_summary = now + summary_seconds;
    uint64_t offline = 0;
    for (const auto& p : plcs) offline += p->online == 0 ? 1 : 0;
    std::vector<Log::Field> f = {
        {"seconds", std::round((now - summary_at) * 10) / 10},
        {"reads", stats.requests - at_summary.requests},
        {"failures", stats.failures - at_summary.failures},
        {"samples", stats.samples - at_summary.samples},
        {"missed_deadlines", stats.missed_deadlines - at_summary.missed_deadlines},
        {"plcs_offline", offline}};
    for (const SinkCounters& c : counters) {
      if (c.name.empty()) continue;
      f.emplace_back(c.name + "_queued", c.queued);
      f.emplace_back(c.name + "_written", c.written);
      if (c.dropped > 0) f.emplace_back(c.name + "_dropped", c.dropped);
    }
    log->Write(Log::Level::kInfo, "summary", f);
    at_summary = stats;
    summary_at = now;
  }

  void Due(const Event& e, double now) {
    PlcRun& plc = *plcs[e.plc];
    GroupRun& g = plc.groups[e.group];
    stats.latest_start = std::max(stats.latest_start, now - g.next_due);
    period_lag = std::max(period_lag, now - g.next_due);
    g.next_due += g.interval;
    while (g.next_due <= now) {
      g.next_due += g.interval;
      ++stats.missed_deadlines;
    }
    events.push({g.next_due, e.plc, e.group, true, 0});
    if (plc.session->Resting(now)) return;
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

  // Whether read r of group g goes through the monitor registration: the
  // monitored group's multi-block read, not its double-word or buffer reads,
  // until the session gives the registration up.
  static bool Monitored(const PlcRun& plc, size_t g, size_t r) {
    return plc.monitored_group == static_cast<int>(g) &&
           plc.groups[g].reads[r].kind == ReadKind::kBlocks && plc.session->monitoring();
  }

  void StartNext(uint32_t p, double now) {
    PlcRun& plc = *plcs[p];
    while (!plc.queue.empty() && !plc.busy) {
      const auto [g, r] = plc.queue.front();
      plc.queue.pop_front();
      plc.group = g;
      plc.read = r;
      plc.request_state = {Monitored(plc, g, r)};
      if (!Send(p, now)) --plc.groups[g].outstanding;
    }
  }

  // Sends what the session says goes out next for the read of plc.group
  // and plc.read: its unlock, its registration or the read itself. False
  // when it cannot be encoded (the configuration's check makes that
  // unreachable).
  bool Send(uint32_t p, double now) {
    PlcRun& plc = *plcs[p];
    frame::FrameOptions o = plc.codec;
    o.serial = plc.serial++;
    const GroupConfig& group = *plc.groups[plc.group].config;
    const PlannedRead& planned = plc.groups[plc.group].reads[plc.read];
    // The session's unlock and registration belong to the socket the
    // request goes out on: chosen first (a fresh one bound to this PLC in
    // the pump).
    pump.Tag(p);
    try {
      plc.exchange->Prepare(FrameRule(plc.codec));
    } catch (const Error& e) {
      plc.step = Session::Step::kRequest;
      return Failed(p, e);
    }
    plc.step = plc.session->Next(plc.request_state);
    auto encoded =
        plc.step == Session::Step::kUnlock     ? frame::EncodeRemoteUnlock(o, plc.config.password)
        : plc.step == Session::Step::kRegister ? EncodeMonitorRegistration(o, group, planned)
        : Monitored(plc, plc.group, plc.read)  ? EncodeMonitorRead(o, group, planned)
                                               : EncodeRead(o, group, planned);
    if (!encoded.ok()) return false;
    plc.request = std::move(encoded).value();
    plc.rule = std::make_unique<CodecReplyRule>(plc.request.expect);
    plc.busy = true;
    ++stats.requests;
    ++plc_metrics[p].requests;
    plc.sent_at = now;
    try {
      plc.exchange->Start(plc.request.bytes, *plc.rule, plc.config.timeout_ms / 1000.0);
    } catch (const Error& e) {
      return Failed(p, e);
    }
    ++plc.deadline_generation;
    events.push({now + plc.config.timeout_ms / 1000.0, p, 0, false, plc.deadline_generation});
    return true;
  }

  // The link failed before the request left: the PLC's outcome for it.
  bool Failed(uint32_t p, const Error& e) {
    PlcRun& plc = *plcs[p];
    plc.busy = true;
    plc.link_error = e.what();
    plc.link->Close();
    plc.session->Dropped();
    Complete(p, exchange::Outcome::kSocketError);
    return true;
  }

  void SetOnline(uint32_t p, bool online, FailureKind why) {
    PlcRun& plc = *plcs[p];
    if (plc.online == int(online)) return;
    const bool known = plc.online >= 0;
    plc.online = online;
    plc_metrics[p].online = online;
    const double now = clock->Now();
    if (log != nullptr) {
      const std::string address = plc.config.host + ":" + std::to_string(plc.config.port);
      if (online) {
        log->Info("plc online", {{"plc", plc.config.name},
                                 {"address", address},
                                 {"offline_seconds",
                                  known ? std::round((now - plc.offline_since) * 10) / 10 : 0.0}});
      } else if (why == FailureKind::kConnection) {
        const exchange::Result& r = plc.exchange->result();
        std::string error = plc.link_error.empty() ? r.error_text : plc.link_error;
        log->Warning("plc offline", {{"plc", plc.config.name},
                                     {"address", address},
                                     {"reason", "connection"},
                                     {"error", error.empty() ? "unknown" : error}});
      } else {
        log->Warning("plc offline", {{"plc", plc.config.name},
                                     {"address", address},
                                     {"reason", "timeout"},
                                     {"timeout_ms", int(plc.config.timeout_ms)}});
      }
    }
    if (!online) plc.offline_since = now;
    if (!online) {
      const std::string reason = OfflineReason(plc, why);
      for (Sink* s : sinks) s->PlcFailure(plc.config.name, reason);
    }
    for (Sink* s : sinks) s->PlcStatus(plc.config.name, online);
  }

  void Complete(uint32_t p, exchange::Outcome outcome) {
    PlcRun& plc = *plcs[p];
    plc.busy = false;
    const int64_t at = UtcMicros();
    const double now = clock->Now();
    // The session may send something else first (an unlock, a new
    // registration) and then the read again; else this outcome is the
    // read's.
    const bool locked =
        outcome == exchange::Outcome::kEndCode && LockedByPassword(plc.exchange->result());
    if (plc.session->Took(plc.request_state, plc.step, outcome, locked) == Session::Then::kNext &&
        Send(p, now))
      return;
    GroupRun& g = plc.groups[plc.group];
    const PlannedRead& read = g.reads[plc.read];
    if (g.outstanding > 0) --g.outstanding;
    const exchange::Result& result = plc.exchange->result();
    PlcMetrics& metrics = plc_metrics[p];
    values.clear();
    Quality quality = Quality::kGood;
    FailureKind kind = FailureKind::kTimeout;
    switch (outcome) {
      case exchange::Outcome::kReply:
        metrics.CountReply(now - plc.sent_at);
        if (DecodeRead(plc.request.expect, result.data(), *g.config, read, values)) {
          quality = Quality::kBadReply;
          kind = FailureKind::kBadReply;
          values.clear();
        }
        break;
      case exchange::Outcome::kEndCode: {
        metrics.CountReply(now - plc.sent_at);
        quality = Quality::kEndCode;
        kind = FailureKind::kEndCode;
        const auto& c = result.judgement.end_code;
        if (!c.empty()) values.emplace_back(double(c[0] | (c.size() > 1 ? c[1] << 8 : 0)));
        break;
      }
      case exchange::Outcome::kBadReply:
        quality = Quality::kBadReply;
        kind = FailureKind::kBadReply;
        break;
      case exchange::Outcome::kSocketError:
        quality = Quality::kTimeout;
        kind = FailureKind::kConnection;
        break;
      default:
        quality = Quality::kTimeout;
        break;
    }
    if (quality == Quality::kGood) {
      metrics.last_success = double(at) / 1e6;
      plc.link_error.clear();
    } else {
      ++metrics.failures[size_t(kind)];
      if (quality != Quality::kTimeout) AnswersWithErrors(plc, kind, values, now);
    }
    Record(plc, g, read, quality, at);
    if (quality == Quality::kTimeout) MarkUnreached(plc, at);
    if (quality == Quality::kGood)
      ++stats.replies;
    else
      ++stats.failures;
    if (quality == Quality::kTimeout) {
      plc.session->Unanswered(now);
      // The rest of this cycle waits for the PLC to answer again.
      for (const auto& [qg, qr] : plc.queue) plc.groups[qg].outstanding = 0;
      plc.queue.clear();
      SetOnline(p, false, kind);
      return;
    }
    plc.session->Answered();
    SetOnline(p, true, kind);
    StartNext(p, now);
  }

  // A PLC found away: every tag of its groups not already marked so gets a
  // timeout sample now, those of the reads not sent as much as the one that
  // went unanswered, so that no face keeps showing a last good value. Once
  // per outage: the PLC's status says the rest, and a good read ends it.
  void MarkUnreached(PlcRun& plc, int64_t at) {
    for (GroupRun& g : plc.groups) {
      for (size_t t = 0; t < g.names.size(); ++t) {
        auto& quality = g.last_quality[t];
        if (std::ranges::all_of(quality, [](Quality q) { return q == Quality::kTimeout; }))
          continue;
        const TagConfig& tag = g.config->tags[t];
        const size_t n = g.names[t].size();
        for (size_t e = 0; e < n; ++e) {
          quality[e] = Quality::kTimeout;
          batch.push_back({at, &plc.config.name, &g.names[t][e], Value{}, Quality::kTimeout,
                           &tag.name, static_cast<uint32_t>(e), static_cast<uint32_t>(n), &tag});
        }
      }
    }
  }

  // Why a PLC went offline, for the sinks.
  static std::string OfflineReason(const PlcRun& plc, FailureKind why) {
    if (why != FailureKind::kConnection)
      return "timeout: no reply in " + std::to_string(plc.config.timeout_ms) + " ms";
    const std::string& error =
        plc.link_error.empty() ? plc.exchange->result().error_text : plc.link_error;
    return "connection: " + (error.empty() ? std::string("unknown") : error);
  }

  // A PLC that answers with end codes or replies that do not decode stays
  // online; it is said once per summary period, the summary counting them.
  void AnswersWithErrors(PlcRun& plc, FailureKind kind, const std::vector<Value>& code,
                         double now) {
    if (log == nullptr || now - plc.error_logged_at < summary_seconds) return;
    plc.error_logged_at = now;
    if (kind == FailureKind::kEndCode) {
      char hex[16] = "none";
      if (!code.empty())
        std::snprintf(hex, sizeof(hex), "0x%04X", unsigned(std::get<double>(code[0])));
      log->Warning("plc answers with errors",
                   {{"plc", plc.config.name}, {"reason", "end_code"}, {"end_code", hex}});
    } else {
      log->Warning("plc answers with errors", {{"plc", plc.config.name}, {"reason", "bad_reply"}});
    }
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

void Collector::SetLog(Log* log, double summary_seconds) {
  impl_->log = log;
  impl_->summary_seconds = summary_seconds;
}

void Collector::SetMetricsBoard(MetricsBoard* board) {
  impl_->board = board;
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

void Collector::ResetPeaks() {
  impl_->stats.longest_turn = 0;
  impl_->stats.latest_start = 0;
}

const CollectorStats& Collector::stats() const {
  return impl_->stats;
}
const Config& Collector::config() const {
  return impl_->config;
}

}  // namespace ravodur::collect
