#include "collect/sqlite_sink.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "collect/clocks.h"
#include "collect/config.h"
#include "collect/sqlite_db.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

constexpr size_t kMostWaitingBatches = 4;
constexpr int kPruneBatchRows = 10'000;

}  // namespace

SqliteSink::SqliteSink(const std::string& path, Options options)
    : lock_(path), db_(OpenDatabase(path)), options_(options) {
  try {
    // The index takes rows of every tag at once, each at its own place: its
    // hot pages (one or two a tag) must stay in the cache, or each insert
    // reads a page back (64 MiB holds those of tens of thousands of tags).
    Exec("PRAGMA cache_size=-65536");
    // Rows name their tag by a number, which keeps them and the index small.
    Exec(
        "CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY, plc TEXT NOT NULL, "
        "tag TEXT NOT NULL, unit TEXT, scale REAL, offset REAL, retention_s INTEGER, "
        "UNIQUE (plc, tag))");
    AddMissingTagColumns();
    Exec(
        "CREATE TABLE IF NOT EXISTS sample_rows (time INTEGER NOT NULL, "
        "tag_id INTEGER NOT NULL REFERENCES tags (id), value, quality TEXT NOT NULL)");
    Exec("CREATE INDEX IF NOT EXISTS samples_by_tag ON sample_rows (tag_id, time)");
    Exec(
        "CREATE VIEW IF NOT EXISTS samples AS SELECT r.time AS time, t.plc AS plc, t.tag AS tag, "
        "r.value AS value, r.quality AS quality FROM sample_rows r JOIN tags t ON t.id = r.tag_id");
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO sample_rows (time, tag_id, value, quality) "
                             "VALUES (?, ?, ?, ?)",
                             -1, &insert_, nullptr),
          "prepare");
    // A tag seen again takes this run's unit, scale, offset and retention.
    Check(sqlite3_prepare_v2(db_,
                             "INSERT INTO tags (plc, tag, unit, scale, offset, retention_s) VALUES "
                             "(?, ?, ?, ?, ?, ?) ON CONFLICT (plc, tag) DO UPDATE SET unit = "
                             "excluded.unit, scale = excluded.scale, offset = excluded.offset, "
                             "retention_s = excluded.retention_s",
                             -1, &add_tag_, nullptr),
          "prepare");
    Check(sqlite3_prepare_v2(db_, "SELECT id FROM tags WHERE plc = ? AND tag = ?", -1, &find_tag_,
                             nullptr),
          "prepare");
    // Through the index, a tag at a time: a seek to each tag's oldest rows,
    // where a scan for "time < ?" would read the whole table every time.
    // CROSS JOIN keeps tags the outer loop: without statistics the planner
    // would otherwise scan the whole index.
    // ?1: the file's retention in seconds (0: none), ?2: now.
    const std::string prune =
        "DELETE FROM sample_rows WHERE rowid IN (SELECT r.rowid FROM tags t CROSS JOIN sample_rows "
        "r "
        "ON r.tag_id = t.id WHERE coalesce(t.retention_s, ?1) > 0 AND r.time < ?2 - "
        "coalesce(t.retention_s, ?1) * 1000000 LIMIT " +
        std::to_string(kPruneBatchRows) + ")";
    Check(sqlite3_prepare_v2(db_, prune.c_str(), -1, &prune_, nullptr), "prepare");
    rollups_ = std::make_unique<RollupWriter>(db_);
  } catch (...) {
    sqlite3_finalize(insert_);
    sqlite3_finalize(add_tag_);
    sqlite3_finalize(find_tag_);
    sqlite3_finalize(prune_);
    sqlite3_close(db_);
    throw;
  }
  writer_ = std::thread([this] { Writer(); });
}

SqliteSink::~SqliteSink() {
  HandOver();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  writer_.join();
  rollups_.reset();
  sqlite3_finalize(insert_);
  sqlite3_finalize(add_tag_);
  sqlite3_finalize(find_tag_);
  sqlite3_finalize(prune_);
  sqlite3_close(db_);
}

void SqliteSink::Check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw Error(errc::kStoreFailed, std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_));
}

void SqliteSink::AddMissingTagColumns() {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, "SELECT name FROM pragma_table_info('tags')", -1, &st, nullptr),
        "prepare");
  std::vector<std::string> have;
  while (sqlite3_step(st) == SQLITE_ROW)
    have.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const char* column : {"unit TEXT", "scale REAL", "offset REAL", "retention_s INTEGER"}) {
    const std::string name = std::string(column).substr(0, std::string(column).find(' '));
    if (std::find(have.begin(), have.end(), name) == have.end())
      Exec(("ALTER TABLE tags ADD COLUMN " + std::string(column)).c_str());
  }
}

void SqliteSink::Exec(const char* sql) {
  Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
}

uint32_t SqliteSink::TagNumber(const Sample& s) {
  const auto it = numbers_.find(s.tag);
  if (it != numbers_.end() && it->second.plc == s.plc && it->second.config == s.config) {
    const auto& [plc, tag] = numbered_[it->second.number];
    if (plc == *s.plc && tag == *s.tag) return it->second.number;
  }
  const auto number = static_cast<uint32_t>(numbered_.size());
  numbered_.emplace_back(*s.plc, *s.tag);
  numbers_[s.tag] = {number, s.plc, s.config};
  TagInfo info;
  info.plc = *s.plc;
  info.tag = *s.tag;
  if (const TagConfig* t = s.config) {
    info.unit = t->unit;
    info.scale = t->scale;
    info.offset = t->offset;
    info.retention_seconds = t->retention_seconds;
  }
  gathering_.new_tags.push_back(std::move(info));
  return number;
}

void SqliteSink::Write(std::span<const Sample> samples) {
  if (samples.empty()) return;
  std::vector<Row>& rows = gathering_.rows;
  if (rows.empty()) {
    batch_started_ = now_;
    // Room for a batch like the last at once, not grown a doubling at a time.
    rows.reserve(std::min(options_.batch_samples, last_batch_rows_ + last_batch_rows_ / 4));
  }
  for (const Sample& s : samples) rows.push_back({s.time_us, TagNumber(s), s.quality, s.value});
  if (rows.size() >= options_.batch_samples) HandOver();
}

void SqliteSink::Tick(double now) {
  now_ = now;
  if (!gathering_.rows.empty() && now - batch_started_ >= options_.batch_seconds) HandOver();
  RethrowWriterError();
}

int SqliteSink::MaxSleepMs() const {
  if (gathering_.rows.empty()) return 1000;
  return std::max(
      0, static_cast<int>(std::ceil((batch_started_ + options_.batch_seconds - now_) * 1000)));
}

SinkCounters SqliteSink::Counters() const {
  SinkCounters c;
  c.name = "sqlite";
  c.written = committed_;
  c.queued = gathering_.rows.size() + handed_ - c.written;
  // One batch more and the loop waits for the writer.
  const size_t waiting = waiting_batches_;
  if (waiting + 1 >= kMostWaitingBatches)
    c.behind = "the writer is " + std::to_string(waiting) + " batches behind (the loop waits at " +
               std::to_string(kMostWaitingBatches) + ")";
  return c;
}

void SqliteSink::HandOver() {
  if (gathering_.rows.empty()) return;
  last_batch_rows_ = gathering_.rows.size();
  {
    std::unique_lock lock(mutex_);
    // A writer that falls behind holds the loop back rather than letting
    // batches pile up in memory, where a crash would take them all.
    done_.wait(lock, [&] { return ready_.size() < kMostWaitingBatches || error_; });
    handed_ += gathering_.rows.size();
    ready_.push_back(std::move(gathering_));
    waiting_batches_ = ready_.size();
  }
  gathering_ = Batch{};
  batch_started_ = -1;
  work_.notify_one();
}

void SqliteSink::Flush() {
  HandOver();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return (ready_.empty() && !writing_) || error_; });
  lock.unlock();
  RethrowWriterError();
}

void SqliteSink::RethrowWriterError() {
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
}

void SqliteSink::Writer() {
  const double cpu0 = ThreadCpuSeconds();
  using Clock = std::chrono::steady_clock;
  double shortest = options_.prune_seconds;
  for (double r : {options_.retention_seconds, options_.shortest_group_retention_seconds})
    if (r > 0) shortest = std::min(shortest, r);
  const bool retains =
      options_.retention_seconds > 0 || options_.shortest_group_retention_seconds > 0;
  const auto prune_every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(shortest));
  Clock::time_point prune_at = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [&] { return stop_ || !ready_.empty(); };
    if (retains && !error_)
      work_.wait_until(lock, prune_at, ready);
    else
      work_.wait(lock, ready);
    // Not while stopping: a backlog of old rows must not hold up the exit.
    const bool prune = ready_.empty() && !stop_ && retains && !error_ && Clock::now() >= prune_at;
    if (ready_.empty() && !prune) {
      if (stop_) break;  // stopping, nothing left
      continue;
    }
    Batch batch;
    if (!prune) {
      batch = std::move(ready_.front());
      ready_.pop_front();
      waiting_batches_ = ready_.size();
    }
    writing_ = true;
    lock.unlock();
    // Every batch's new tags are taken, even one not written after a
    // failure: the numbers of later batches count them.
    for (TagInfo& t : batch.new_tags) {
      tags_.push_back(std::move(t));
      tag_ids_.push_back(0);
    }
    std::exception_ptr failed;
    try {
      if (prune) {
        // A full batch deleted: more may be left, after any batch waiting.
        prune_at = PruneBatch() ? Clock::now() : Clock::now() + prune_every;
      } else if (!error_) {
        Commit(batch);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    writer_cpu_ = ThreadCpuSeconds() - cpu0;
    lock.lock();
    writing_ = false;
    if (failed) error_ = failed;
    done_.notify_all();
  }
  done_.notify_all();
}

bool SqliteSink::PruneBatch() {
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  sqlite3_bind_int64(prune_, 1, static_cast<int64_t>(options_.retention_seconds));
  sqlite3_bind_int64(prune_, 2, now_us);
  const int rc = sqlite3_step(prune_);
  sqlite3_reset(prune_);
  Check(rc, "delete old samples");
  const int deleted = sqlite3_changes(db_);
  pruned_ += static_cast<uint64_t>(deleted);
  if (deleted < kPruneBatchRows)
    rollups_->Prune(now_us, static_cast<int64_t>(options_.retention_seconds));
  return deleted >= kPruneBatchRows;
}

int64_t SqliteSink::TagId(uint32_t number) {
  if (tag_ids_[number] != 0) return tag_ids_[number];
  const TagInfo& t = tags_[number];
  for (sqlite3_stmt* st : {add_tag_, find_tag_}) {
    sqlite3_bind_text(st, 1, t.plc.data(), static_cast<int>(t.plc.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, t.tag.data(), static_cast<int>(t.tag.size()), SQLITE_STATIC);
  }
  if (t.unit.empty())
    sqlite3_bind_null(add_tag_, 3);
  else
    sqlite3_bind_text(add_tag_, 3, t.unit.data(), static_cast<int>(t.unit.size()), SQLITE_STATIC);
  sqlite3_bind_double(add_tag_, 4, t.scale);
  sqlite3_bind_double(add_tag_, 5, t.offset);
  if (t.retention_seconds == 0)
    sqlite3_bind_null(add_tag_, 6);
  else
    sqlite3_bind_int64(add_tag_, 6, static_cast<int64_t>(t.retention_seconds));
  Check(sqlite3_step(add_tag_), "insert tag");
  sqlite3_reset(add_tag_);
  const int rc = sqlite3_step(find_tag_);
  const int64_t id = sqlite3_column_int64(find_tag_, 0);
  sqlite3_reset(find_tag_);
  if (rc != SQLITE_ROW) Check(rc == SQLITE_DONE ? SQLITE_ERROR : rc, "find tag");
  // Kept for the rest of the batch; a rolled-back batch takes it back.
  tag_ids_[number] = id;
  pending_ids_.push_back(number);
  return id;
}

void SqliteSink::Commit(Batch& batch) {
  Exec("BEGIN");
  try {
    for (const Row& r : batch.rows) {
      const int64_t tag_id = TagId(r.tag);
      rollups_->Add(tag_id, r.time_us, r.value, r.quality);
      sqlite3_bind_int64(insert_, 1, r.time_us);
      sqlite3_bind_int64(insert_, 2, tag_id);
      // Infinities are REALs; a NaN is NULL (SQLite makes it one anyway).
      if (const auto* d = std::get_if<double>(&r.value); d && !std::isnan(*d))
        sqlite3_bind_double(insert_, 3, *d);
      else if (const auto* t = std::get_if<std::string>(&r.value))
        sqlite3_bind_text(insert_, 3, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      else
        sqlite3_bind_null(insert_, 3);
      sqlite3_bind_text(insert_, 4, QualityName(r.quality), -1, SQLITE_STATIC);
      const int rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      Check(rc, "insert");
    }
    rollups_->Write();
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    rollups_->Discard();
    for (uint32_t number : pending_ids_) tag_ids_[number] = 0;
    pending_ids_.clear();
    throw;
  }
  pending_ids_.clear();
  committed_ += batch.rows.size();
}

}  // namespace ravodur::collect
