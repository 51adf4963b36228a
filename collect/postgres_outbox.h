// The PostgreSQL sink's batches waiting in an SQLite file while the server
// is away, oldest first: the table postgres_outbox of the collector's
// database, so that what waits also outlives the process. A batch is one
// row (its run and sequence number, and its samples packed in a blob) and
// leaves the file only once the server has committed it.
#ifndef RAVODUR_COLLECT_POSTGRES_OUTBOX_H_
#define RAVODUR_COLLECT_POSTGRES_OUTBOX_H_

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace ravodur::collect {

class PostgresOutbox {
 public:
  struct Entry {
    int64_t seq = 0;  // the file's order
    int64_t run = 0, batch = 0;
    uint64_t samples = 0;
    std::string blob;
  };

  // Opens (or creates) the table in the file at path. Throws
  // ravodur::Error, as do the calls below (with SQLite's message,
  // changing nothing).
  explicit PostgresOutbox(const std::string& path);
  ~PostgresOutbox();
  PostgresOutbox(const PostgresOutbox&) = delete;
  PostgresOutbox& operator=(const PostgresOutbox&) = delete;

  // Behind every batch in the file, or (ahead) before them all.
  void Put(const Entry& entry, bool ahead);
  // The oldest batch, or false when none.
  bool Oldest(Entry& out);
  void Remove(int64_t seq, uint64_t samples);
  uint64_t batches() const { return batches_; }
  uint64_t samples() const { return samples_; }

 private:
  void Step(sqlite3_stmt* statement);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* append_ = nullptr;
  sqlite3_stmt* ahead_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  uint64_t batches_ = 0;
  uint64_t samples_ = 0;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_POSTGRES_OUTBOX_H_
