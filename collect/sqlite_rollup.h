// Summaries of a tag's samples per fixed span of time, kept beside them in
// the SQLite file so that a trend over hours or days reads a few thousand
// rows instead of a million (history.h):
//
//   CREATE TABLE sample_rollups (tag_id INTEGER NOT NULL, width INTEGER NOT NULL,
//                                start INTEGER NOT NULL,  -- a multiple of width, UTC us
//                                min REAL, max REAL, first REAL, last REAL,  -- of the good numbers
//                                good INTEGER NOT NULL,   -- samples that were good numbers
//                                other INTEGER NOT NULL,  -- the rest: failed reads, NaN, text
//                                PRIMARY KEY (tag_id, width, start)) WITHOUT ROWID;
//
// Two widths, 10 s and 15 min. The sink's writer folds each batch in, in
// the batch's own transaction: the summaries never disagree with the
// samples committed, whatever a crash interrupts. Without rowid, a tag's
// summaries lie together in key order, and a range of them is one scan.
#ifndef RAVODUR_COLLECT_SQLITE_ROLLUP_H_
#define RAVODUR_COLLECT_SQLITE_ROLLUP_H_

#include <array>
#include <cstdint>
#include <map>
#include <tuple>

#include "collect/sample.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravodur::collect {

// The widths kept, in microseconds, narrowest first.
inline constexpr std::array<int64_t, 2> kRollupWidths = {10'000'000, 900'000'000};

// A span's summary (as stored, and as read back).
struct Rollup {
  double min = 0, max = 0, first = 0, last = 0;  // none when good is 0
  uint32_t good = 0, other = 0;

  // Folds in a good number (a NaN is not one), or anything else.
  void Good(double value);
  void Other() { ++other; }
};

class RollupWriter {
 public:
  // Creates the table when missing. Throws ravodur::Error.
  explicit RollupWriter(sqlite3* db);
  ~RollupWriter();
  RollupWriter(const RollupWriter&) = delete;
  RollupWriter& operator=(const RollupWriter&) = delete;

  // A sample of the batch being committed.
  void Add(int64_t tag_id, int64_t time_us, const Value& value, Quality quality);
  // Folds the batch's summaries into the table, inside the caller's
  // transaction. Throws ravodur::Error.
  void Write();
  // The batch was rolled back.
  void Discard() { pending_.clear(); }
  // Deletes the summaries wholly older than their tag's retention (its
  // group's, else retention_seconds; 0: none) at now_us.
  void Prune(int64_t now_us, int64_t retention_seconds);

 private:
  sqlite3* db_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* prune_ = nullptr;
  std::map<std::tuple<int64_t, int64_t, int64_t>, Rollup> pending_;  // tag, width, start
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_ROLLUP_H_
