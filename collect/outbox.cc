/*
 * Keeps the MQTT messages that do not fit in memory in the mqtt_outbox table, ordered by seq.
 * Append adds rows behind the highest seq, PushAhead adds them below the lowest, and Take reads
 * the lowest n and deletes them. Each statement is prepared once in the constructor and reset
 * after every step so it can run again with new bindings. size_ starts as the table's row count
 * and changes only after a write has succeeded, so it always matches the rows held.
 */
#include "collect/outbox.h"

#include <sqlite3.h>

#include "collect/sqlite_db.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

// SQLITE_STATIC makes SQLite use the string's bytes without copying them, so each caller steps the
// statement while the bound message is still alive.
void BindText(sqlite3_stmt* statement, int column, const std::string& text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

Outbox::Outbox(const std::string& path) : db_(OpenDatabase(path)) {
  // The destructor does not run when the constructor throws, so the catch finalizes whatever was
  // prepared and closes the file; statements not yet prepared are still null, which
  // sqlite3_finalize accepts. size_ counts the rows left from an earlier run.
  try {
    Exec(db_,
         "CREATE TABLE IF NOT EXISTS mqtt_outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
         "topic TEXT NOT NULL, payload TEXT NOT NULL)");
    Prepare(db_, "INSERT INTO mqtt_outbox (topic, payload) VALUES (?, ?)", &insert_);
    Prepare(db_, "INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)", &insert_at_);
    Prepare(db_, "SELECT coalesce(min(seq), 1) FROM mqtt_outbox", &first_seq_);
    Prepare(db_, "SELECT seq, topic, payload FROM mqtt_outbox ORDER BY seq LIMIT ?", &oldest_);
    Prepare(db_, "DELETE FROM mqtt_outbox WHERE seq <= ?", &remove_);
    sqlite3_stmt* count = nullptr;
    Prepare(db_, "SELECT count(*) FROM mqtt_outbox", &count);
    if (sqlite3_step(count) == SQLITE_ROW)
      size_ = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
  } catch (...) {
    for (sqlite3_stmt* s : {insert_, insert_at_, first_seq_, oldest_, remove_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    throw;
  }
}

Outbox::~Outbox() {
  for (sqlite3_stmt* s : {insert_, insert_at_, first_seq_, oldest_, remove_}) sqlite3_finalize(s);
  sqlite3_close(db_);
}

void Outbox::Run(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw Error(errc::kStoreFailed, sqlite3_errmsg(db_));
}

// Only SQLITE_DONE counts as success, so Step serves statements that return no rows.
void Outbox::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  // The message before the reset, which may replace it.
  const std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) throw Error(errc::kStoreFailed, why);
}

template <typename F>
void Outbox::Transaction(F&& body) {
  // The write lock first: a transaction that reads and then writes while
  // the samples' writer commits on its own connection would fail at once
  // ("database is locked") instead of waiting for it.
  Run("BEGIN IMMEDIATE");
  try {
    body();
    Run("COMMIT");
  } catch (...) {
    // A full disk may already have rolled it back.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Outbox::Append(const std::vector<Message>& messages) {
  if (messages.empty()) return;
  Transaction([&] {
    for (const auto& [topic, payload] : messages) {
      BindText(insert_, 1, topic);
      BindText(insert_, 2, payload);
      Step(insert_);
    }
  });
  // size_ moves only after the commit: a failed transaction throws past this line, and the count
  // still matches the file.
  size_ += messages.size();
}

void Outbox::PushAhead(const std::vector<Message>& messages) {
  if (messages.empty()) return;
  Transaction([&] {
    const int rc = sqlite3_step(first_seq_);
    // Sequence numbers below the oldest in the file (negative is fine).
    int64_t seq = rc == SQLITE_ROW ? sqlite3_column_int64(first_seq_, 0) : 1;
    sqlite3_reset(first_seq_);
    // Walking backwards with a falling seq gives the first message the lowest number. With the
    // file at 5..9, a, b and c get 2, 3 and 4; in an empty file (coalesce gives 1) they get -2, -1
    // and 0.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      sqlite3_bind_int64(insert_at_, 1, --seq);
      BindText(insert_at_, 2, m->first);
      BindText(insert_at_, 3, m->second);
      Step(insert_at_);
    }
  });
  size_ += messages.size();
}

std::vector<Outbox::Message> Outbox::Take(size_t n) {
  std::vector<Message> out;
  int64_t last = 0;
  sqlite3_bind_int64(oldest_, 1, static_cast<int64_t>(n));
  int rc;
  // Rows come in seq order, at most n of them, so the rows with seq up to the last one read are
  // the ones taken. An n of 0 reads nothing and deletes nothing.
  while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
    last = sqlite3_column_int64(oldest_, 0);
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 1)),
                     reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 2)));
  }
  const std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(oldest_);
  if (rc != SQLITE_DONE) throw Error(errc::kStoreFailed, why);
  if (out.empty()) return out;
  // Until this commits the messages stay in the file.
  sqlite3_bind_int64(remove_, 1, last);
  Step(remove_);
  // If the delete fails, Step throws, the copies in out are discarded, and the rows stay in the
  // file, still counted in size_.
  size_ -= out.size();
  return out;
}

void Outbox::DropOldest() {
  if (size_ > 0) Take(1);
}

}  // namespace ravodur::collect
