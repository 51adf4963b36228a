// What a collector's SQLite file recorded, read on threads other than the
// writer's through a read-only connection of its own (the file is in WAL
// mode: readers see the last commit and never block the writer).
//
// A tag's history comes reduced for a chart of N pixel columns: each
// column holds the least and greatest good value of its span, so that a
// spike, however short, is the min or max of its column and always shows;
// with its first and last value (for the line between columns) and how
// many of its samples were not good numbers (a time-out, an end code, a
// NaN, a text).
//
// A column of 10 s or more is built from the file's summaries of 10 s or
// 15 min spans (sqlite_rollup.h), the widest that fits, with the columns
// aligned to it; the samples themselves are read only where no summary
// covers them whole (the range's last span, and what came before the
// summaries). A trend over a million samples reads a few thousand rows.
#ifndef RAVODUR_COLLECT_HISTORY_H_
#define RAVODUR_COLLECT_HISTORY_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collect/sample.h"
#include "collect/sqlite_rollup.h"

struct sqlite3;

namespace ravodur::collect {

struct HistoryColumn {
  uint32_t index = 0;  // the column's place; its span starts at from + index * width
  double min = 0, max = 0, first = 0, last = 0;  // of the good values; none when good is 0
  uint32_t good = 0;
  uint32_t other = 0;
};

struct History {
  int64_t from_us = 0, to_us = 0;  // [from, to)
  int64_t width_us = 1;            // of a column
  uint32_t columns = 0;
  std::vector<HistoryColumn> filled;  // the columns holding samples, in order
};

// Reduces samples in time order to columns of [from, to).
class ColumnReducer {
 public:
  // With align above 1, from is moved back to a multiple of it and the
  // width rounded up to one (fewer columns, maybe), so that every summary
  // of that width falls in one column whole.
  ColumnReducer(int64_t from_us, int64_t to_us, uint32_t columns, int64_t align_us = 1);
  // A good number; NaN counts as not one.
  void Good(int64_t time_us, double value);
  // Any other sample: not good, NaN, text.
  void Other(int64_t time_us);
  // The summary of a span starting at start (of the align width).
  void Span(int64_t start_us, const Rollup& span);
  const History& history() const { return history_; }
  History Take() { return std::move(history_); }

 private:
  HistoryColumn* Column(int64_t time_us);
  History history_;
};

struct RecordedSample {
  int64_t time_us = 0;  // 0: none
  Value value;
  Quality quality = Quality::kGood;
};

struct RecordedTag {
  std::string plc, tag, unit;
  RecordedSample latest;
};

class HistoryReader {
 public:
  // Opens path read-only. Throws ravodur::Error naming it when it
  // cannot, or when it holds no collector's samples.
  explicit HistoryReader(const std::string& path);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Every tag recorded, in the order first recorded, with its latest
  // sample.
  std::vector<RecordedTag> Tags();
  // The tag's samples in [from, to) reduced to columns; nullopt for a tag
  // never recorded. Throws ravodur::Error on a read error.
  std::optional<History> Query(const std::string& plc, const std::string& tag, int64_t from_us,
                               int64_t to_us, uint32_t columns);

 private:
  std::string path_;
  std::mutex mutex_;  // one query at a time on the connection
  sqlite3* db_ = nullptr;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_HISTORY_H_
