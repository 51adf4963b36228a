/*
 * Turns a Metrics snapshot into Prometheus text and into a health verdict, and passes snapshots
 * from the loop to readers. MetricsBoard::Publish swaps a new immutable snapshot in under a mutex,
 * and Read hands out a shared pointer to whichever snapshot is current. PrometheusText writes each
 * family's HELP and TYPE header and then one line per PLC, sink or global value through the Text
 * buffer, using Number and Label for values and label text. Trouble compares the same snapshot
 * with HealthBounds and a steady-clock time from SteadySeconds.
 */
#include "collect/metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "util/number_text.h"

namespace ravodur::collect {

namespace {

std::string Number(double v) {
  // NaN and the infinities are spelled the way Prometheus parses them, for example "+Inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same number: 0.005, not
  // 0.0050000000000000001.
  return util::ShortestText(v);
}

std::string Number(uint64_t v) {
  return std::to_string(v);
}

// A label value: backslash, quote and newline escaped.
std::string Label(const std::string& v) {
  // Escapes for a quoted label value: a"b becomes a\"b, and a newline becomes the two characters
  // \n.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Text {
 public:
  // Called once per family, before that family's lines.
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Line(const std::string& name, const std::string& labels, const std::string& value) {
    // With no labels there are no braces, e.g. "ravodur_collect_samples_total 5".
    out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
  }
  // Moves the buffer out, so this is meant to be called once, at the end.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

const char* FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kTimeout:
      return "timeout";
    case FailureKind::kEndCode:
      return "end_code";
    case FailureKind::kBadReply:
      return "bad_reply";
    case FailureKind::kConnection:
      return "connection";
  }
  // Reached only for a value outside the four enumerators.
  return "connection";
}

void PlcMetrics::CountReply(double seconds) {
  // b ends at the first bucket whose bound is at least seconds: 0.003 stops at index 2 (0.005),
  // and anything above 5 lands in index 12, the extra +Inf slot.
  size_t b = 0;
  while (b < kReplyBuckets.size() && seconds > kReplyBuckets[b]) ++b;
  ++reply_buckets[b];
  reply_seconds_sum += seconds;
}

void MetricsBoard::Publish(Metrics metrics) {
  // The snapshot is built before the lock is taken, so the lock covers only the swap.
  auto next = std::make_shared<const Metrics>(std::move(metrics));
  std::lock_guard lock(mutex_);
  current_.swap(next);
  // The old snapshot is freed outside the lock, when next goes.
}

std::shared_ptr<const Metrics> MetricsBoard::Read() const {
  std::lock_guard lock(mutex_);
  // A reader keeps its snapshot alive through this pointer even after a newer one is published.
  return current_;
}

std::string PrometheusText(const Metrics& m) {
  Text t;
  auto plc_label = [](const PlcMetrics& p) { return "plc=\"" + Label(p.name) + "\""; };
  t.Family("ravodur_collect_plc_requests_total", "counter", "Requests sent to the PLC.");
  for (const auto& p : m.plcs)
    t.Line("ravodur_collect_plc_requests_total", plc_label(p), Number(p.requests));
  t.Family("ravodur_collect_plc_failures_total", "counter",
           "Requests that failed, by kind: timeout, end_code, bad_reply, connection.");
  // One line per PLC and failure kind; FailureKind(k) relies on the enum's order matching 0 to
  // kFailureKinds-1.
  for (const auto& p : m.plcs)
    for (size_t k = 0; k < kFailureKinds; ++k)
      t.Line("ravodur_collect_plc_failures_total",
             plc_label(p) + ",kind=\"" + FailureKindName(FailureKind(k)) + "\"",
             Number(p.failures[k]));
  t.Family("ravodur_collect_plc_last_success_timestamp_seconds", "gauge",
           "When the PLC last answered a request well, in Unix seconds (0: never).");
  for (const auto& p : m.plcs)
    t.Line("ravodur_collect_plc_last_success_timestamp_seconds", plc_label(p),
           Number(p.last_success));
  t.Family("ravodur_collect_plc_online", "gauge", "1 while the PLC answers, else 0.");
  for (const auto& p : m.plcs)
    t.Line("ravodur_collect_plc_online", plc_label(p), p.online ? "1" : "0");
  t.Family("ravodur_collect_plc_reply_seconds", "histogram",
           "Time from a request to its reply (good or an end code).");
  for (const auto& p : m.plcs) {
    // Buckets are stored per bucket, but Prometheus wants running totals: per-bucket counts 1 and
    // 2 print as le="0.001" 1 and le="0.002" 3.
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= kReplyBuckets.size(); ++b) {
      cumulative += p.reply_buckets[b];
      const std::string le = b < kReplyBuckets.size() ? Number(kReplyBuckets[b]) : "+Inf";
      t.Line("ravodur_collect_plc_reply_seconds_bucket", plc_label(p) + ",le=\"" + le + "\"",
             Number(cumulative));
    }
    t.Line("ravodur_collect_plc_reply_seconds_sum", plc_label(p), Number(p.reply_seconds_sum));
    // After the +Inf bucket, cumulative holds every reply counted, which is the histogram's count.
    t.Line("ravodur_collect_plc_reply_seconds_count", plc_label(p), Number(cumulative));
  }
  auto sink_label = [](const SinkCounters& s) {
    // A sink with an empty name is labelled "other".
    return "sink=\"" + Label(s.name.empty() ? "other" : s.name) + "\"";
  };
  t.Family("ravodur_collect_sink_queued", "gauge",
           "Samples or messages the sink holds, not yet written.");
  for (const auto& s : m.sinks)
    t.Line("ravodur_collect_sink_queued", sink_label(s), Number(s.queued));
  t.Family("ravodur_collect_sink_written_total", "counter",
           "Samples committed (sqlite), messages acknowledged (mqtt) or printed (stdout).");
  for (const auto& s : m.sinks)
    t.Line("ravodur_collect_sink_written_total", sink_label(s), Number(s.written));
  t.Family("ravodur_collect_sink_dropped_total", "counter",
           "Samples or messages lost because the sink's queue was full.");
  for (const auto& s : m.sinks)
    t.Line("ravodur_collect_sink_dropped_total", sink_label(s), Number(s.dropped));
  t.Family("ravodur_collect_sink_connected", "gauge",
           "1 while the sink can deliver (its broker connected), else 0.");
  for (const auto& s : m.sinks)
    t.Line("ravodur_collect_sink_connected", sink_label(s), s.connected ? "1" : "0");
  t.Family("ravodur_collect_samples_total", "counter", "Samples handed to the sinks.");
  t.Line("ravodur_collect_samples_total", "", Number(m.samples));
  t.Family("ravodur_collect_missed_deadlines_total", "counter",
           "Group reads skipped or started after their next due time.");
  t.Line("ravodur_collect_missed_deadlines_total", "", Number(m.missed_deadlines));
  t.Family("ravodur_collect_loop_lag_seconds", "gauge",
           "How late the loop started the latest due group read.");
  t.Line("ravodur_collect_loop_lag_seconds", "", Number(m.loop_lag));
  t.Family("ravodur_collect_loop_longest_turn_seconds", "gauge",
           "The longest turn of the polling loop since the previous snapshot.");
  t.Line("ravodur_collect_loop_longest_turn_seconds", "", Number(m.longest_turn));
  return t.Take();
}

double SteadySeconds() {
  // The steady clock's epoch is arbitrary, so only differences between these values mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> Trouble(const Metrics& metrics, const HealthBounds& bounds, double now) {
  std::string why;
  // A published_at of 0 means this is still the board's initial empty snapshot.
  if (metrics.published_at == 0)
    why += "loop: not started yet\n";
  else if (now - metrics.published_at > bounds.snapshot_age)
    why += "loop: no turn for " + std::to_string(static_cast<long>(now - metrics.published_at)) +
           " s\n";
  for (const auto& s : metrics.sinks) {
    if (!s.behind.empty()) why += s.name + ": " + s.behind + "\n";
    // Only an outbox sink that is disconnected with at least the bound waiting counts; 10000
    // queued against a bound of 10000 trips it.
    if (s.outbox && !s.connected && s.queued >= bounds.outbox_queued) {
      // The name "mqtt" picks the broker and messages wording; any other outbox sink reads as
      // server and samples.
      const bool broker = s.name == "mqtt";
      why += s.name + (broker ? ": broker away and " : ": server away and ") +
             std::to_string(s.queued) + (broker ? " messages" : " samples") + " queued (bound " +
             std::to_string(bounds.outbox_queued) + ")\n";
    }
  }
  // With no reason collected, the collector counts as healthy.
  if (why.empty()) return std::nullopt;
  return why;
}

}  // namespace ravodur::collect
