/*
 * Reads a collector's SQLite file read-only and reduces tag histories to chart columns. Tags joins
 * each tag to its newest row. Query runs inside one read transaction under the mutex: it picks the
 * widest summary width that fits a column and builds a ColumnReducer aligned to that width. It
 * then feeds the reducer raw samples up to the first whole summary span, summaries for the middle,
 * and raw samples for the last partial span. ColumnReducer appends a column whenever the index
 * changes, so its inputs must arrive in time order.
 */
#include "collect/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

// A prepared statement, finalized however the scope is left.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw Error(errc::kStoreFailed, std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  // Only reached when the constructor succeeded; a failed prepare throws before st_ needs
  // finalizing.
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // Whether a row came; raises on an error.
  bool Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(errc::kStoreFailed, std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  void Text(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so s may be destroyed before Step.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  std::string TextAt(int i) const {
    // The text is fetched before its byte count, and the length is used rather than the
    // terminator; a NULL column yields an empty string.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Quality is stored as its text name; only the exact four bytes "good" count as good.
bool IsGood(sqlite3_stmt* st, int column) {
  return sqlite3_column_bytes(st, column) == 4 &&
         std::memcmp(sqlite3_column_text(st, column), "good", 4) == 0;
}

// Any name not listed here, including "good", maps to kGood.
Quality QualityOf(const std::string& name) {
  if (name == "timeout") return Quality::kTimeout;
  if (name == "end_code") return Quality::kEndCode;
  if (name == "bad_reply") return Quality::kBadReply;
  return Quality::kGood;
}

}  // namespace

ColumnReducer::ColumnReducer(int64_t from_us, int64_t to_us, uint32_t columns, int64_t align_us) {
  const int64_t align = std::max<int64_t>(align_us, 1);
  // This rounds down even for negatives. For example, from 25 with align 10 gives 20, and from -5
  // gives -10.
  history_.from_us = from_us - ((from_us % align) + align) % align;
  history_.to_us = std::max(to_us, from_us + 1);
  const int64_t span = history_.to_us - from_us;
  const int64_t asked = std::max<uint32_t>(columns, 1);
  // Ceiling division of the span measured from the caller's from. For example, from 25, to 125, 4
  // columns and align 10 give width 25, rounded up to 30 below; the column count is then
  // (125-20+29)/30 = 4.
  const int64_t width = std::max<int64_t>(1, (span + asked - 1) / asked);
  history_.width_us = (width + align - 1) / align * align;
  history_.columns = static_cast<uint32_t>(
      (history_.to_us - history_.from_us + history_.width_us - 1) / history_.width_us);
}

HistoryColumn* ColumnReducer::Column(int64_t time_us) {
  if (time_us < history_.from_us || time_us >= history_.to_us) return nullptr;
  // With from 20 and width 30, time 50 falls in column 1.
  const auto index = static_cast<uint32_t>((time_us - history_.from_us) / history_.width_us);
  auto& filled = history_.filled;
  // A new entry is appended only when the index differs from the last one. A time for an earlier
  // column would therefore add a second entry rather than merge.
  if (filled.empty() || filled.back().index != index) filled.push_back({.index = index});
  return &filled.back();
}

void ColumnReducer::Good(int64_t time_us, double value) {
  if (std::isnan(value)) return Other(time_us);
  HistoryColumn* c = Column(time_us);
  if (c == nullptr) return;
  // The first good value of a column seeds min, max and first; later values only widen min and
  // max.
  if (c->good++ == 0) {
    c->min = c->max = c->first = value;
  } else {
    c->min = std::min(c->min, value);
    c->max = std::max(c->max, value);
  }
  c->last = value;
}

void ColumnReducer::Other(int64_t time_us) {
  if (HistoryColumn* c = Column(time_us)) ++c->other;
}

void ColumnReducer::Span(int64_t start_us, const Rollup& span) {
  HistoryColumn* c = Column(start_us);
  if (c == nullptr) return;
  // A summary with no good values adds only its counts and leaves min, max, first and last
  // untouched.
  if (span.good > 0) {
    if (c->good == 0) {
      c->min = span.min;
      c->max = span.max;
      c->first = span.first;
    } else {
      c->min = std::min(c->min, span.min);
      c->max = std::max(c->max, span.max);
    }
    c->last = span.last;
  }
  c->good += span.good;
  c->other += span.other;
}

HistoryReader::HistoryReader(const std::string& path) : path_(path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open can still allocate a handle, so it is closed here. A null handle means SQLite
    // could not allocate one at all.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw Error(errc::kStoreFailed, path + ": " + why);
  }
  // Wait up to 5000 ms on a locked file instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  try {
    Statement st(db_, "SELECT count(*) FROM sqlite_master WHERE name IN ('tags', 'sample_rows')");
    if (!st.Step() || sqlite3_column_int(st.get(), 0) != 2)
      throw Error(errc::kMalformedFile, "no samples of a collector in it");
  } catch (const Error& e) {
    sqlite3_close(db_);
    throw Error(e.Number(), e.code().category(), path + ": " + e.what());
  }
}

HistoryReader::~HistoryReader() {
  sqlite3_close(db_);
}

std::vector<RecordedTag> HistoryReader::Tags() {
  std::lock_guard lock(mutex_);
  // Each tag's latest row through the index (tag_id, time): a seek a tag.
  Statement st(db_,
               "SELECT t.plc, t.tag, coalesce(t.unit, ''), r.time, r.value, r.quality FROM tags t "
               "LEFT JOIN sample_rows r ON r.rowid = (SELECT rowid FROM sample_rows WHERE tag_id = "
               "t.id ORDER BY time DESC LIMIT 1) ORDER BY t.id");
  std::vector<RecordedTag> tags;
  while (st.Step()) {
    RecordedTag t{st.TextAt(0), st.TextAt(1), st.TextAt(2), {}};
    RecordedSample& s = t.latest;
    // A tag with no rows gets NULLs from the LEFT JOIN, which read as time 0, meaning none.
    s.time_us = sqlite3_column_int64(st.get(), 3);
    switch (sqlite3_column_type(st.get(), 4)) {
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        s.value = sqlite3_column_double(st.get(), 4);
        break;
      case SQLITE_TEXT:
        s.value = st.TextAt(4);
        break;
      default:
        // The only NULL of a good sample is a float's NaN.
        if (s.time_us != 0 && IsGood(st.get(), 5)) s.value = std::nan("");
        break;
    }
    s.quality = QualityOf(st.TextAt(5));
    tags.push_back(std::move(t));
  }
  return tags;
}

std::optional<History> HistoryReader::Query(const std::string& plc, const std::string& tag,
                                            int64_t from_us, int64_t to_us, uint32_t columns) {
  std::lock_guard lock(mutex_);
  // One read transaction: the summaries and the samples of one commit.
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  struct End {
    sqlite3* db;
    ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db_};
  Statement find(db_, "SELECT id FROM tags WHERE plc = ? AND tag = ?");
  find.Text(1, plc);
  find.Text(2, tag);
  if (!find.Step()) return std::nullopt;
  const int64_t id = sqlite3_column_int64(find.get(), 0);
  // The widest summary a column holds whole.
  const int64_t asked =
      (std::max(to_us - from_us, int64_t{1}) + std::max<uint32_t>(columns, 1) - 1) /
      std::max<uint32_t>(columns, 1);
  int64_t span = 0;
  // Keeps the last width in kRollupWidths that does not exceed asked; 0 when none does.
  for (int64_t w : kRollupWidths)
    if (w <= asked) span = w;
  // With no fitting width, the alignment is 1 and only raw samples are read.
  ColumnReducer reducer(from_us, to_us, columns, span == 0 ? 1 : span);
  const int64_t from = reducer.history().from_us, to = reducer.history().to_us;
  // Where the summaries serve: whole spans, after the tag's first (which
  // may hold only part of its samples, for a file older than they are).
  int64_t mid_from = to, mid_to = to;
  if (span > 0) {
    // Files without the sample_rollups table fall back to raw samples.
    Statement exists(db_, "SELECT 1 FROM sqlite_master WHERE name = 'sample_rollups'");
    if (exists.Step()) {
      Statement first(db_, "SELECT min(start) FROM sample_rollups WHERE tag_id = ? AND width = ?");
      sqlite3_bind_int64(first.get(), 1, id);
      sqlite3_bind_int64(first.get(), 2, span);
      if (first.Step() && sqlite3_column_type(first.get(), 0) != SQLITE_NULL) {
        // The tag's first summary span is skipped because it may cover only part of its samples.
        mid_from = std::max<int64_t>(from, sqlite3_column_int64(first.get(), 0) + span);
        // This rounds to down to a span boundary. For example, with a 10 s span and to at 125 s,
        // mid_to is 120 s and the last 5 s are read raw.
        mid_to = std::max(mid_from, to - ((to % span) + span) % span);
      }
    }
  }
  Statement rows(db_,
                 "SELECT time, value, quality FROM sample_rows WHERE tag_id = ? AND time >= ? AND "
                 "time < ? ORDER BY time");
  // Both raw ranges reuse one statement, reset and rebound; an empty range does nothing.
  auto samples = [&](int64_t a, int64_t b) {
    if (a >= b) return;
    sqlite3_stmt* st = rows.get();
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, a);
    sqlite3_bind_int64(st, 3, b);
    while (rows.Step()) {
      const int64_t t = sqlite3_column_int64(st, 0);
      const int type = sqlite3_column_type(st, 1);
      // Only a numeric value with quality good counts as good; NULL (NaN), text and bad qualities
      // count as other.
      if ((type == SQLITE_FLOAT || type == SQLITE_INTEGER) && IsGood(st, 2))
        reducer.Good(t, sqlite3_column_double(st, 1));
      else
        reducer.Other(t);
    }
  };
  samples(from, mid_from);
  // Since from was aligned to span, each summary starting in [mid_from, mid_to) lies wholly in one
  // column.
  if (mid_from < mid_to) {
    Statement spans(db_,
                    "SELECT start, min, max, first, last, good, other FROM sample_rollups WHERE "
                    "tag_id = ? AND width = ? AND start >= ? AND start < ? ORDER BY start");
    sqlite3_stmt* st = spans.get();
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, span);
    sqlite3_bind_int64(st, 3, mid_from);
    sqlite3_bind_int64(st, 4, mid_to);
    while (spans.Step()) {
      Rollup r;
      r.min = sqlite3_column_double(st, 1);
      r.max = sqlite3_column_double(st, 2);
      r.first = sqlite3_column_double(st, 3);
      r.last = sqlite3_column_double(st, 4);
      r.good = static_cast<uint32_t>(sqlite3_column_int64(st, 5));
      r.other = static_cast<uint32_t>(sqlite3_column_int64(st, 6));
      reducer.Span(sqlite3_column_int64(st, 0), r);
    }
  }
  samples(mid_to, to);
  return reducer.Take();
}

}  // namespace ravodur::collect
