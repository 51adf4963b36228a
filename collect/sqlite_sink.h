// Samples into an SQLite file: one narrow table, written in batches, read
// through the view samples (time, plc, tag, value, quality).
//
//   CREATE TABLE tags (id INTEGER PRIMARY KEY, plc TEXT, tag TEXT,
//                      unit TEXT,                -- NULL when none
//                      scale REAL, offset REAL,  -- value = raw * scale + offset
//                      UNIQUE (plc, tag));
//   CREATE TABLE sample_rows (time INTEGER NOT NULL,  -- UTC microseconds since 1970
//                             tag_id INTEGER NOT NULL REFERENCES tags (id),
//                             value,                  -- REAL for numbers, TEXT for text, NULL
//                             quality TEXT NOT NULL); -- good, timeout, end_code, bad_reply
//   CREATE INDEX samples_by_tag ON sample_rows (tag_id, time);
//   CREATE VIEW samples AS SELECT time, plc, tag, value, quality FROM sample_rows JOIN tags ...;
//
// A float's infinities are REAL infinities (Inf, -Inf), and its NaN is NULL
// with quality good: the only NULL of a good sample, since every other
// number is a REAL and a text a TEXT. NULL rather than the text 'nan',
// because SQL treats NULL as IEEE treats NaN (every comparison fails, it
// is no candidate for max or avg), where a text sorts above every number
// and counts as 0 in sum and avg: wrong answers with no warning.
//
// A tag's row holds the unit, scale and offset of the latest run that
// recorded it; a file made before those columns gets them when opened.
//
// The index serves both "the last value of a tag" (ORDER BY time DESC
// LIMIT 1) and "a tag over a time range", also through the view. The file is in WAL mode and each
// batch is one transaction: a crash loses at most the batches not yet
// committed (the one being gathered, and one being written), and the file
// always opens.
//
// With a retention, the writer also deletes the samples older than it (a
// group may have its own, kept with its tags in the tags table): at the
// start and then every prune_seconds, in transactions of at most 10,000
// rows, between batches so that commits never wait long behind it. SQLite
// reuses the pages freed, so once the retention is reached the file stops
// growing without a VACUUM.
//
// Each batch also folds into per-tag summaries of 10 s and 15 min spans
// (sqlite_rollup.h), in its own transaction, for trends over long spans.
//
// The loop only gathers rows; a writer thread of the sink's own commits
// them, so that a slow disk (a commit or checkpoint can take 100 ms) never
// holds up a poll.
#ifndef RAVODUR_COLLECT_SQLITE_SINK_H_
#define RAVODUR_COLLECT_SQLITE_SINK_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collect/sample.h"
#include "collect/sqlite_lock.h"
#include "collect/sqlite_rollup.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravodur::collect {

class SqliteSink final : public Sink {
 public:
  struct Options {
    // A batch is committed once it holds this many samples, or this long
    // after its first sample. Large batches matter: a commit writes every
    // index page it touched, and samples of many tags touch one page each.
    size_t batch_samples = 100'000;
    double batch_seconds = 1.0;
    // Samples older than this many seconds are deleted; 0 keeps them all.
    // A tag whose group has a retention of its own keeps that one instead.
    double retention_seconds = 0;
    // The shortest retention of a group, when any has its own; 0: none.
    double shortest_group_retention_seconds = 0;
    // How often the old samples are looked for (also once at the start),
    // and at most as long as the retention itself.
    double prune_seconds = 60;
  };
  // Creates the file and table when missing. Throws ravodur::Error,
  // also when another sink (in any process) writes to the file.
  SqliteSink(const std::string& path, Options options);
  explicit SqliteSink(const std::string& path) : SqliteSink(path, Options{}) {}
  ~SqliteSink() override;
  SqliteSink(const SqliteSink&) = delete;
  SqliteSink& operator=(const SqliteSink&) = delete;

  void Write(std::span<const Sample> samples) override;
  void Tick(double now) override;
  int MaxSleepMs() const override;
  // Hands over the batch being gathered and waits until every batch is
  // committed. Throws ravodur::Error when a commit failed.
  void Flush() override;

  SinkCounters Counters() const override;

  // Samples committed so far.
  uint64_t committed() const { return committed_; }
  // Samples deleted as older than the retention so far.
  uint64_t pruned() const { return pruned_; }
  // CPU time of the writer thread so far, in seconds.
  double writer_cpu_seconds() const { return writer_cpu_; }

 private:
  // A tag as the loop first saw it, numbered in the order seen.
  struct TagInfo {
    std::string plc, tag, unit;
    double scale = 1, offset = 0;
    uint64_t retention_seconds = 0;  // 0: the file's
  };
  struct Row {
    int64_t time_us;
    uint32_t tag;  // its TagInfo's number
    Quality quality;
    Value value;
  };
  // What the loop hands to the writer: rows, and the tags first seen in them.
  struct Batch {
    std::vector<Row> rows;
    std::vector<TagInfo> new_tags;
  };
  // The loop's: the number of a sample's tag.
  uint32_t TagNumber(const Sample& s);
  void Exec(const char* sql);
  // Gives a tags table of an older file the columns it lacks.
  void AddMissingTagColumns();
  void Check(int rc, const char* what);
  void HandOver();
  void Writer();
  void Commit(Batch& batch);
  void RethrowWriterError();
  // Deletes one bounded batch of samples past the retention; whether more
  // may be left.
  bool PruneBatch();
  // The writer's: a tag's id in the file, added when new.
  int64_t TagId(uint32_t tag);

  WriterLock lock_;  // taken before the file is opened
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* add_tag_ = nullptr;
  sqlite3_stmt* find_tag_ = nullptr;
  sqlite3_stmt* prune_ = nullptr;
  std::unique_ptr<RollupWriter> rollups_;
  // The writer's: every tag handed over, by number, and its id (0 until
  // found in the file).
  std::vector<TagInfo> tags_;
  std::vector<int64_t> tag_ids_;
  std::vector<uint32_t> pending_ids_;  // ids found in the batch being written
  Options options_;
  // The loop's side. A sample's tag is known by its name's address, which
  // holds while the collector lives; the names are compared all the same,
  // so that another collector's names at the same address cannot be taken
  // for them.
  struct Seen {
    uint32_t number;
    const std::string* plc;
    const TagConfig* config;
  };
  std::unordered_map<const std::string*, Seen> numbers_;
  std::vector<std::pair<std::string, std::string>> numbered_;  // plc, tag by number
  Batch gathering_;
  size_t last_batch_rows_ = 0;
  double batch_started_ = -1;  // monotonic seconds; -1 when nothing is gathered
  double now_ = 0;
  // Shared with the writer.
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Batch> ready_;
  bool writing_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> pruned_{0};
  // For Counters: samples handed to the writer, and batches waiting for it.
  uint64_t handed_ = 0;
  std::atomic<size_t> waiting_batches_{0};
  std::atomic<double> writer_cpu_{0};
  std::thread writer_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_SINK_H_
