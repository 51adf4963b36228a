// MQTT messages waiting in an SQLite file while the broker is away, oldest
// first: the part of the MQTT sink's queue that does not fit in memory. The
// table (mqtt_outbox) lives in the collector's database, so that what waits
// also outlives the process.
#ifndef RAVODUR_COLLECT_OUTBOX_H_
#define RAVODUR_COLLECT_OUTBOX_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ravodur::collect {

class Outbox {
 public:
  // Opens (or creates) the table in the file at path. Throws
  // std::runtime_error.
  explicit Outbox(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends a message; messages pushed between two Commit calls are written
  // in one transaction.
  void Push(const std::string& topic, const std::string& payload);
  void Commit();
  // Puts messages (oldest first) ahead of every message in the file, in one
  // transaction: what memory held when the collector stops is older than
  // what had spilled here, and goes out first at the next start.
  void PushAhead(const std::vector<std::pair<std::string, std::string>>& messages);
  // Removes up to n of the oldest messages and gives them, in order.
  std::vector<std::pair<std::string, std::string>> Take(size_t n);
  // Drops the oldest message (the queue is full).
  void DropOldest();
  uint64_t size() const { return size_; }

 private:
  void Exec(const char* sql);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  bool open_transaction_ = false;
  uint64_t size_ = 0;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_OUTBOX_H_
