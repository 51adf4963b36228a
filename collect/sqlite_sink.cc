#include "collect/sqlite_sink.h"

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>

namespace ravodur::collect {

SqliteSink::SqliteSink(const std::string& path, Options options) : options_(options) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error(path + ": " + why);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL keeps the file consistent through any crash; a
    // power loss may take the last commits, a killed process none.
    Exec("PRAGMA synchronous=NORMAL");
    Exec(
        "CREATE TABLE IF NOT EXISTS samples (time INTEGER NOT NULL, plc TEXT NOT NULL, "
        "tag TEXT NOT NULL, value, quality TEXT NOT NULL)");
    Exec("CREATE INDEX IF NOT EXISTS samples_by_tag ON samples (plc, tag, time)");
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO samples (time, plc, tag, value, quality) "
                             "VALUES (?, ?, ?, ?, ?)",
                             -1, &insert_, nullptr),
          "prepare");
  } catch (...) {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    throw;
  }
}

SqliteSink::~SqliteSink() {
  try {
    Flush();
  } catch (const std::exception&) {
  }
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

void SqliteSink::Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
}

void SqliteSink::Exec(const char* sql) {
  Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
}

void SqliteSink::Write(std::span<const Sample> samples) {
  if (samples.empty()) return;
  if (in_batch_ == 0) {
    Exec("BEGIN");
    batch_started_ = now_;
  }
  for (const Sample& s : samples) {
    sqlite3_bind_int64(insert_, 1, s.time_us);
    sqlite3_bind_text(insert_, 2, s.plc->data(), static_cast<int>(s.plc->size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, s.tag->data(), static_cast<int>(s.tag->size()), SQLITE_STATIC);
    if (const auto* d = std::get_if<double>(&s.value); d && std::isfinite(*d))
      sqlite3_bind_double(insert_, 4, *d);
    else if (const auto* t = std::get_if<std::string>(&s.value))
      sqlite3_bind_text(insert_, 4, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(insert_, 4);
    sqlite3_bind_text(insert_, 5, QualityName(s.quality), -1, SQLITE_STATIC);
    Check(sqlite3_step(insert_), "insert");
    sqlite3_reset(insert_);
    ++in_batch_;
  }
  if (in_batch_ >= options_.batch_samples) Flush();
}

void SqliteSink::Tick(double now) {
  now_ = now;
  if (in_batch_ > 0 && batch_started_ < 0) batch_started_ = now;
  if (in_batch_ > 0 && now - batch_started_ >= options_.batch_seconds) Flush();
}

int SqliteSink::MaxSleepMs() const {
  if (in_batch_ == 0) return 1000;
  return std::max(
      0, static_cast<int>(std::ceil((batch_started_ + options_.batch_seconds - now_) * 1000)));
}

void SqliteSink::Flush() {
  if (in_batch_ == 0) return;
  Exec("COMMIT");
  committed_ += in_batch_;
  in_batch_ = 0;
  batch_started_ = -1;
}

}  // namespace ravodur::collect
