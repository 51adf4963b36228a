// What the collector counts, as a snapshot the loop publishes and other
// threads (the HTTP endpoint) read, and how the snapshot reads as the
// Prometheus text format and as a health verdict.
//
// The loop never waits on a reader: it copies its counters into a fresh
// snapshot a few times a second and swaps it in under a mutex held only for
// the swap; a reader takes a shared pointer to the current one.
#ifndef RAVODUR_COLLECT_METRICS_H_
#define RAVODUR_COLLECT_METRICS_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/sample.h"

namespace ravodur::collect {

// Upper bounds of the reply time histogram's buckets, in seconds (+Inf
// follows).
inline constexpr std::array<double, 12> kReplyBuckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05,
                                                         0.1,   0.2,   0.5,   1,    2,    5};

// Why a request failed, as counted per PLC.
enum class FailureKind : uint8_t { kTimeout, kEndCode, kBadReply, kConnection };
inline constexpr size_t kFailureKinds = 4;
// "timeout", "end_code", "bad_reply", "connection".
const char* FailureKindName(FailureKind kind);

struct PlcMetrics {
  std::string name;
  uint64_t requests = 0;
  std::array<uint64_t, kFailureKinds> failures{};
  // UTC seconds of the last good reply; 0 before the first.
  double last_success = 0;
  bool online = false;
  // Reply times of the requests answered (good or an end code): counts per
  // bucket of kReplyBuckets (not cumulative) and one past them, and the sum.
  std::array<uint64_t, kReplyBuckets.size() + 1> reply_buckets{};
  double reply_seconds_sum = 0;

  void CountReply(double seconds);
};

struct Metrics {
  std::vector<PlcMetrics> plcs;
  std::vector<SinkCounters> sinks;
  uint64_t samples = 0;
  uint64_t missed_deadlines = 0;
  // How late the loop came to its latest due group, and its longest turn
  // since the previous snapshot, in seconds.
  double loop_lag = 0;
  double longest_turn = 0;
  // When the loop published this, in monotonic seconds (steady clock).
  double published_at = 0;
};

// Where the loop publishes and readers read.
class MetricsBoard {
 public:
  void Publish(Metrics metrics);
  // The latest snapshot; an empty one before the first.
  std::shared_ptr<const Metrics> Read() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Metrics> current_ = std::make_shared<Metrics>();
};

// The Prometheus text exposition format (version 0.0.4).
std::string PrometheusText(const Metrics& metrics);

// When a sink counts as not keeping up.
struct HealthBounds {
  // An outbox (MQTT): its peer is away and at least this many messages wait.
  uint64_t outbox_queued = 10'000;
  // The loop: its latest snapshot is older than this, in seconds (the loop
  // is held back, by a database writer at its limit or a stall).
  double snapshot_age = 10;
};

// Why the collector is unhealthy, one reason a line; nullopt when every
// sink keeps up. now: monotonic seconds (steady clock).
std::optional<std::string> Trouble(const Metrics& metrics, const HealthBounds& bounds, double now);

// The steady clock's seconds, as published_at counts them.
double SteadySeconds();

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_METRICS_H_
