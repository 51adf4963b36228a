/*
 * Folds the samples of a batch into per-span summaries held in memory, then merges them into the
 * sample_rollups table. Add files each sample under every width in kRollupWidths, keyed by tag,
 * width and span start; Write sends each pending summary through one prepared upsert and empties
 * the map; Discard drops them after a rollback. Prune deletes spans past their tag's retention,
 * one width at a time.
 */
#include "collect/sqlite_rollup.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "collect/sqlite_db.h"
#include "ravodur/error.h"

namespace ravodur::collect {

void Rollup::Good(double value) {
  // A NaN counts in other, never in good, so min and max only ever see real numbers.
  if (std::isnan(value)) return Other();
  // The post-increment tests the count before this value: the first good number seeds min, max and
  // first together.
  if (good++ == 0) {
    min = max = first = value;
  } else {
    min = std::min(min, value);
    max = std::max(max, value);
  }
  last = value;
}

RollupWriter::RollupWriter(sqlite3* db) : db_(db) {
  Exec(db_,
       "CREATE TABLE IF NOT EXISTS sample_rollups (tag_id INTEGER NOT NULL, width INTEGER NOT "
       "NULL, start INTEGER NOT NULL, min REAL, max REAL, first REAL, last REAL, good INTEGER NOT "
       "NULL, other INTEGER NOT NULL, PRIMARY KEY (tag_id, width, start)) WITHOUT ROWID");
  // A span met again (its samples came in two batches) widens; the batches
  // of a tag come in time order, so its first stays and its last moves.
  // SQLite's min() and max() of a NULL are NULL, hence the coalesce.
  Prepare(db_,
          "INSERT INTO sample_rollups VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tag_id, "
          "width, start) DO UPDATE SET min = min(coalesce(min, excluded.min), "
          "coalesce(excluded.min, min)), max = max(coalesce(max, excluded.max), "
          "coalesce(excluded.max, max)), first = coalesce(first, excluded.first), last = "
          "coalesce(excluded.last, last), good = good + excluded.good, other = other + "
          "excluded.other",
          &upsert_);
  // A constructor that throws runs no destructor, so upsert_, already prepared, is finalized here
  // before the error goes on.
  try {
    Prepare(db_,
            // A span goes once all of it is past its tag's retention (?1 the
            // file's, 0: none; ?2 now; ?3 the span's width).
            "DELETE FROM sample_rollups WHERE (tag_id, width, start) IN (SELECT r.tag_id, "
            "r.width, r.start FROM tags t CROSS JOIN sample_rollups r ON r.tag_id = t.id AND "
            "r.width = ?3 WHERE coalesce(t.retention_s, ?1) > 0 AND r.start < ?2 - "
            "coalesce(t.retention_s, ?1) * 1000000 - ?3)",
            &prune_);
  } catch (...) {
    sqlite3_finalize(upsert_);
    throw;
  }
}

RollupWriter::~RollupWriter() {
  sqlite3_finalize(upsert_);
  sqlite3_finalize(prune_);
}

void RollupWriter::Add(int64_t tag_id, int64_t time_us, const Value& value, Quality quality) {
  const double* number = std::get_if<double>(&value);
  for (int64_t width : kRollupWidths) {
    // Floor, also before 1970.
    const int64_t start = time_us - ((time_us % width) + width) % width;
    // operator[] creates a zeroed Rollup the first time a span is met.
    Rollup& r = pending_[{tag_id, width, start}];
    if (quality == Quality::kGood && number != nullptr)
      r.Good(*number);
    else
      r.Other();
  }
}

void RollupWriter::Write() {
  for (const auto& [key, r] : pending_) {
    const auto& [tag, width, start] = key;
    sqlite3_bind_int64(upsert_, 1, tag);
    sqlite3_bind_int64(upsert_, 2, width);
    sqlite3_bind_int64(upsert_, 3, start);
    int i = 4;
    for (double v : {r.min, r.max, r.first, r.last}) {
      // A span with no good number binds NULL for all four, so the upsert's coalesce keeps
      // whatever the stored row already holds.
      if (r.good > 0)
        sqlite3_bind_double(upsert_, i, v);
      else
        sqlite3_bind_null(upsert_, i);
      ++i;
    }
    sqlite3_bind_int64(upsert_, 8, r.good);
    sqlite3_bind_int64(upsert_, 9, r.other);
    const int rc = sqlite3_step(upsert_);
    // Reset comes before the check, so the statement can be used again even after a failed step.
    sqlite3_reset(upsert_);
    if (rc != SQLITE_DONE)
      throw Error(errc::kStoreFailed, std::string("SQLite summaries: ") + sqlite3_errmsg(db_));
  }
  pending_.clear();
}

void RollupWriter::Prune(int64_t now_us, int64_t retention_seconds) {
  // Each width runs separately because ?3 is subtracted too: a span goes only once its end, not
  // just its start, is older than the cutoff.
  for (int64_t width : kRollupWidths) {
    sqlite3_bind_int64(prune_, 1, retention_seconds);
    sqlite3_bind_int64(prune_, 2, now_us);
    sqlite3_bind_int64(prune_, 3, width);
    const int rc = sqlite3_step(prune_);
    sqlite3_reset(prune_);
    if (rc != SQLITE_DONE)
      throw Error(errc::kStoreFailed, std::string("SQLite summaries: ") + sqlite3_errmsg(db_));
  }
}

}  // namespace ravodur::collect
