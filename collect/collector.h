// The collector: one thread and one epoll loop poll every PLC of a Config
// through the exchange core's non-blocking face and hand the samples to the
// sinks.
//
// Each PLC has one request in flight at a time; a group that falls due
// queues its reads behind the one in flight. Deadlines (groups due, replies
// awaited) sit in one heap. A PLC that stops answering gets time-out samples
// and is retried with a growing pause (0.25 s doubling up to 30 s), during
// which its groups are skipped; the other PLCs are not held up by it, nor
// by a TCP PLC whose connect goes unanswered (connects are made in the
// background and bounded by the time-out).
#ifndef RAVODUR_COLLECT_COLLECTOR_H_
#define RAVODUR_COLLECT_COLLECTOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "collect/config.h"
#include "collect/sample.h"

namespace ravodur::collect {
class Log;
class MetricsBoard;
}  // namespace ravodur::collect

namespace ravodur::collect {

struct CollectorStats {
  uint64_t requests = 0;
  uint64_t replies = 0;   // judged good
  uint64_t failures = 0;  // time-outs, end codes, bad replies, socket errors
  uint64_t samples = 0;   // handed to the sinks (after deadbands)
  uint64_t cycles = 0;    // group reads started
  // A group fell due while its previous read had not finished, or the loop
  // came to it after its next due time had passed.
  uint64_t missed_deadlines = 0;
  // The longest a turn of the loop took once awake (handling replies,
  // deadlines and sinks), and the latest a group was started after its due
  // time, in seconds.
  double longest_turn = 0;
  double latest_start = 0;
};

class Collector {
 public:
  explicit Collector(Config config);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Not owned; outlive the collector.
  void AddSink(Sink* sink);
  // Where the collector says what it does: its start, PLCs going offline
  // and online, sinks' outboxes growing and draining, and a summary every
  // summary_seconds. Not owned; none by default.
  void SetLog(Log* log, double summary_seconds = 60);
  // Where the loop publishes its counters, every quarter of a second. Not
  // owned; none by default.
  void SetMetricsBoard(MetricsBoard* board);

  // Turns the loop until stop is set or seconds have passed, then flushes.
  // A sink that raises (a full disk) ends the run: every sink is still
  // flushed, and the error is raised again.
  void Run(const std::atomic<bool>& stop, double seconds = 1e18);
  // One turn: waits at most max_wait_ms for a reply or a deadline.
  void RunOnce(int max_wait_ms);
  // Flushes every sink, even past one that raises; raises the first error.
  void Flush();

  const CollectorStats& stats() const;
  // Forgets the longest turn and the latest start so far (after a warm-up).
  void ResetPeaks();
  const Config& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_COLLECTOR_H_
