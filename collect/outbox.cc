#include "collect/outbox.h"

#include <sqlite3.h>

#include <stdexcept>

#include "collect/sqlite_db.h"

namespace ravodur::collect {

Outbox::Outbox(const std::string& path) : db_(OpenDatabase(path)) {
  try {
    Exec(
        "CREATE TABLE IF NOT EXISTS mqtt_outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
        "topic TEXT NOT NULL, payload TEXT NOT NULL)");
    Prepare(db_, "INSERT INTO mqtt_outbox (topic, payload) VALUES (?, ?)", &insert_);
    Prepare(db_, "SELECT seq, topic, payload FROM mqtt_outbox ORDER BY seq LIMIT ?", &oldest_);
    Prepare(db_, "DELETE FROM mqtt_outbox WHERE seq <= ?", &remove_);
    sqlite3_stmt* count = nullptr;
    Prepare(db_, "SELECT count(*) FROM mqtt_outbox", &count);
    if (sqlite3_step(count) == SQLITE_ROW)
      size_ = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
  } catch (...) {
    sqlite3_finalize(insert_);
    sqlite3_finalize(oldest_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
    throw;
  }
}

Outbox::~Outbox() {
  try {
    Commit();
  } catch (const std::exception&) {
  }
  sqlite3_finalize(insert_);
  sqlite3_finalize(oldest_);
  sqlite3_finalize(remove_);
  sqlite3_close(db_);
}

void Outbox::Exec(const char* sql) {
  collect::Exec(db_, sql);
}

void Outbox::Push(const std::string& topic, const std::string& payload) {
  if (!open_transaction_) {
    Exec("BEGIN");
    open_transaction_ = true;
  }
  sqlite3_bind_text(insert_, 1, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
  ++size_;
}

void Outbox::Commit() {
  if (!open_transaction_) return;
  open_transaction_ = false;
  Exec("COMMIT");
}

void Outbox::PushAhead(const std::vector<std::pair<std::string, std::string>>& messages) {
  if (messages.empty()) return;
  Commit();
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* insert = nullptr;
  try {
    Prepare(db_, "SELECT coalesce(min(seq), 1) FROM mqtt_outbox", &first);
    Prepare(db_, "INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)", &insert);
    Exec("BEGIN");
    open_transaction_ = true;
    // Sequence numbers below the oldest in the file (negative is fine).
    int64_t seq = sqlite3_step(first) == SQLITE_ROW ? sqlite3_column_int64(first, 0) : 1;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      sqlite3_bind_int64(insert, 1, --seq);
      sqlite3_bind_text(insert, 2, m->first.data(), static_cast<int>(m->first.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, m->second.data(), static_cast<int>(m->second.size()),
                        SQLITE_STATIC);
      const int rc = sqlite3_step(insert);
      sqlite3_reset(insert);
      if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    Commit();
  } catch (...) {
    sqlite3_finalize(first);
    sqlite3_finalize(insert);
    if (open_transaction_) {
      open_transaction_ = false;
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
  sqlite3_finalize(first);
  sqlite3_finalize(insert);
  size_ += messages.size();
}

std::vector<std::pair<std::string, std::string>> Outbox::Take(size_t n) {
  Commit();
  std::vector<std::pair<std::string, std::string>> out;
  int64_t last = 0;
  sqlite3_bind_int64(oldest_, 1, static_cast<int64_t>(n));
  while (sqlite3_step(oldest_) == SQLITE_ROW) {
    last = sqlite3_column_int64(oldest_, 0);
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 1)),
                     reinterpret_cast<const char*>(sqlite3_column_text(oldest_, 2)));
  }
  sqlite3_reset(oldest_);
  if (!out.empty()) {
    sqlite3_bind_int64(remove_, 1, last);
    const int rc = sqlite3_step(remove_);
    sqlite3_reset(remove_);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  size_ -= out.size();
  return out;
}

void Outbox::DropOldest() {
  if (size_ > 0) Take(1);
}

}  // namespace ravodur::collect
