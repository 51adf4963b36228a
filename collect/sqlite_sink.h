// Samples into an SQLite file: one narrow table, written in batches.
//
//   CREATE TABLE samples (time INTEGER NOT NULL,   -- UTC microseconds since 1970
//                         plc TEXT NOT NULL, tag TEXT NOT NULL,
//                         value,                   -- REAL for numbers, TEXT for text, NULL
//                         quality TEXT NOT NULL);  -- good, timeout, end_code, bad_reply
//   CREATE INDEX samples_by_tag ON samples (plc, tag, time);
//
// The index serves both "the last value of a tag" (ORDER BY time DESC
// LIMIT 1) and "a tag over a time range". The file is in WAL mode and each
// batch is one transaction: a crash loses at most the batch being
// gathered, and the file always opens.
#ifndef RAVODUR_COLLECT_SQLITE_SINK_H_
#define RAVODUR_COLLECT_SQLITE_SINK_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collect/sample.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravodur::collect {

class SqliteSink final : public Sink {
 public:
  struct Options {
    // A batch is committed once it holds this many samples, or this long
    // after its first sample.
    size_t batch_samples = 5000;
    double batch_seconds = 1.0;
  };
  // Creates the file and table when missing. Throws std::runtime_error.
  SqliteSink(const std::string& path, Options options);
  explicit SqliteSink(const std::string& path) : SqliteSink(path, Options{}) {}
  ~SqliteSink() override;

  void Write(std::span<const Sample> samples) override;
  void Tick(double now) override;
  int MaxSleepMs() const override;
  void Flush() override;

  uint64_t committed() const { return committed_; }
  sqlite3* db() const { return db_; }

 private:
  void Exec(const char* sql);
  void Check(int rc, const char* what);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  Options options_;
  size_t in_batch_ = 0;
  double batch_started_ = -1;  // monotonic seconds; -1 when the batch is empty
  double now_ = 0;
  uint64_t committed_ = 0;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_SINK_H_
