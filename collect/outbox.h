// MQTT messages waiting in an SQLite file while the broker is away, oldest
// first: the part of the MQTT sink's queue that does not fit in memory. The
// table (mqtt_outbox) lives in the collector's database, so that what waits
// also outlives the process.
//
// Every change is one transaction, all or nothing: when a write fails (a
// full disk) the file is as it was, and the messages are still the
// caller's, to keep or to count as lost.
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
  using Message = std::pair<std::string, std::string>;  // topic, payload

  // Opens (or creates) the table in the file at path. Throws
  // ravodur::Error.
  explicit Outbox(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The changes below throw ravodur::Error with SQLite's own message
  // ("database or disk is full") and change nothing when they fail.

  // Puts messages (oldest first) behind every message in the file.
  void Append(const std::vector<Message>& messages);
  // Puts messages (oldest first) ahead of every message in the file: what
  // memory held when the collector stops is older than what had spilled
  // here, and goes out first at the next start.
  void PushAhead(const std::vector<Message>& messages);
  // Removes up to n of the oldest messages and gives them, in order.
  std::vector<Message> Take(size_t n);
  // Drops the oldest message (the queue is full).
  void DropOldest();
  uint64_t size() const { return size_; }

 private:
  void Run(const char* sql);
  void Step(sqlite3_stmt* statement);
  template <typename F>
  void Transaction(F&& body);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insert_at_ = nullptr;
  sqlite3_stmt* first_seq_ = nullptr;
  sqlite3_stmt* oldest_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_OUTBOX_H_
