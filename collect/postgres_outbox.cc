/*
 * Keeps a first-in, first-out queue of batches in one SQLite table, using statements prepared once
 * in the constructor and reused by every call. Put appends behind the highest seq or, with ahead,
 * goes before the lowest. Oldest reads the row with the lowest seq, and Remove deletes a row by
 * its seq. The row and sample counts are read once when the file opens and are then kept in
 * memory, changed only by Put and Remove, so batches() and samples() need no query.
 */
#include "collect/postgres_outbox.h"

#include <sqlite3.h>

#include "collect/sqlite_db.h"
#include "ravodur/error.h"

namespace ravodur::collect {

PostgresOutbox::PostgresOutbox(const std::string& path) : db_(OpenDatabase(path)) {
  try {
    Exec(db_,
         "CREATE TABLE IF NOT EXISTS postgres_outbox (seq INTEGER PRIMARY KEY, "
         "run INTEGER NOT NULL, batch INTEGER NOT NULL, samples INTEGER NOT NULL, "
         "rows BLOB NOT NULL)");
    // An empty table gives seq 1; otherwise the new seq is one past the highest, so seqs 3..9 give
    // 10.
    Prepare(db_,
            "INSERT INTO postgres_outbox (seq, run, batch, samples, rows) VALUES "
            "((SELECT coalesce(max(seq), 0) + 1 FROM postgres_outbox), ?, ?, ?, ?)",
            &append_);
    // One below the lowest: seqs 3..9 give 2 and an empty table gives 0, so seq can go negative.
    Prepare(db_,
            "INSERT INTO postgres_outbox (seq, run, batch, samples, rows) VALUES "
            "((SELECT coalesce(min(seq), 1) - 1 FROM postgres_outbox), ?, ?, ?, ?)",
            &ahead_);
    Prepare(db_, "SELECT seq, run, batch, samples, rows FROM postgres_outbox ORDER BY seq LIMIT 1",
            &oldest_);
    Prepare(db_, "DELETE FROM postgres_outbox WHERE seq = ?", &remove_);
    sqlite3_stmt* count = nullptr;
    Prepare(db_, "SELECT count(*), coalesce(sum(samples), 0) FROM postgres_outbox", &count);
    if (sqlite3_step(count) == SQLITE_ROW) {
      batches_ = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
      samples_ = static_cast<uint64_t>(sqlite3_column_int64(count, 1));
    }
    sqlite3_finalize(count);
  } catch (...) {
    // Finalizing a statement that was never prepared does nothing in SQLite, so this cleanup is
    // correct whichever step threw.
    for (sqlite3_stmt* s : {append_, ahead_, oldest_, remove_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    throw;
  }
}

PostgresOutbox::~PostgresOutbox() {
  for (sqlite3_stmt* s : {append_, ahead_, oldest_, remove_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

void PostgresOutbox::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  // The message is read before reset and the clearing of bindings, so the statement is ready for
  // its next use even when this throws.
  const std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) throw Error(errc::kStoreFailed, why);
}

void PostgresOutbox::Put(const Entry& entry, bool ahead) {
  sqlite3_stmt* st = ahead ? ahead_ : append_;
  sqlite3_bind_int64(st, 1, entry.run);
  sqlite3_bind_int64(st, 2, entry.batch);
  sqlite3_bind_int64(st, 3, static_cast<int64_t>(entry.samples));
  // SQLITE_STATIC suffices because the blob is only read inside Step, which runs and clears the
  // bindings before Put returns.
  sqlite3_bind_blob(st, 4, entry.blob.data(), static_cast<int>(entry.blob.size()), SQLITE_STATIC);
  Step(st);  // one statement: its own transaction
  ++batches_;
  samples_ += entry.samples;
}

bool PostgresOutbox::Oldest(Entry& out) {
  const int rc = sqlite3_step(oldest_);
  if (rc == SQLITE_ROW) {
    out.seq = sqlite3_column_int64(oldest_, 0);
    out.run = sqlite3_column_int64(oldest_, 1);
    out.batch = sqlite3_column_int64(oldest_, 2);
    out.samples = static_cast<uint64_t>(sqlite3_column_int64(oldest_, 3));
    const void* blob = sqlite3_column_blob(oldest_, 4);
    out.blob.assign(static_cast<const char*>(blob),
                    static_cast<size_t>(sqlite3_column_bytes(oldest_, 4)));
  }
  const std::string why = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(oldest_);
  if (!why.empty()) throw Error(errc::kStoreFailed, why);
  return rc == SQLITE_ROW;
}

void PostgresOutbox::Remove(int64_t seq, uint64_t samples) {
  sqlite3_bind_int64(remove_, 1, seq);
  Step(remove_);
  --batches_;
  samples_ -= samples;
}

}  // namespace ravodur::collect
