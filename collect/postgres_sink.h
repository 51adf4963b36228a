// Samples into a PostgreSQL database, in the layout of the SQLite sink: one
// narrow table of rows by tag number and time, read through a view.
//
//   CREATE TABLE tags (id bigserial PRIMARY KEY, plc text NOT NULL, tag text NOT NULL,
//                      unit text, scale float8, "offset" float8,
//                      collector text,   -- the collector that records it now
//                      UNIQUE (plc, tag));
//   CREATE TABLE sample_rows (time timestamptz NOT NULL,       -- when the reply arrived
//                             tag_id bigint NOT NULL REFERENCES tags (id),
//                             value float8,  -- numbers (bool 0/1); NULL for text, none, NaN
//                             text text,     -- a text tag's value
//                             quality text NOT NULL);  -- good, timeout, end_code, bad_reply
//   CREATE INDEX samples_by_tag ON sample_rows (tag_id, time);
//   CREATE VIEW samples AS SELECT time, plc, tag, value, text, quality, collector ...;
//   CREATE TABLE collector_runs (run bigint PRIMARY KEY, collector text NOT NULL,
//                                started timestamptz, last_batch bigint NOT NULL,
//                                last_commit timestamptz);
//
// A float's NaN is NULL with quality good, as in SQLite (SQL's NULL behaves
// as IEEE's NaN; PostgreSQL's own NaN sorts above every number and wins
// max()). With the TimescaleDB extension created in the database, the
// samples table is made a hypertable on time; without it, plain tables.
// Several collectors may share one database: the tables are made under an
// advisory lock, and each tag's row names the collector that records it.
//
// The loop only gathers rows; the sink's writer thread sends them with
// COPY, a batch (batch_seconds or batch_samples) per transaction. Each run
// of the sink has a random number, each of its batches the next sequence
// number, and a batch's transaction also moves collector_runs.last_batch:
// a batch whose COMMIT went out but whose reply was lost is found there
// when sent again, and skipped. Never twice, never out of order.
//
// While the server is away (or refuses a batch for a reason that may pass),
// batches wait: in the outbox table postgres_outbox of the collector's
// SQLite file when there is one, else in memory up to max_queued samples,
// past which the oldest batches are dropped and counted. The connection is
// retried with a growing pause (0.1 s doubling to 5 s). A batch the server
// refuses for its data (an SQLSTATE of class 22 or 23) would block every
// batch after it: it is dropped, counted, and said.
#ifndef RAVODUR_COLLECT_POSTGRES_SINK_H_
#define RAVODUR_COLLECT_POSTGRES_SINK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collect/postgres_outbox.h"
#include "collect/sample.h"

struct pg_conn;
struct pg_result;

namespace ravodur::collect {

class Log;

class PostgresSink final : public Sink {
 public:
  struct Options {
    // libpq's connection string or URI, completed by the PG* environment
    // variables; it must not hold a password (PGPASSWORD or a passfile do).
    std::string connection;
    // This collector's name in the data ("line1-shard-2-of-3").
    std::string collector = "ravodur-collect";
    size_t batch_samples = 100'000;
    double batch_seconds = 1.0;
    // With no outbox file, at most this many samples wait in memory.
    size_t max_queued = 2'000'000;
    // The SQLite file whose table postgres_outbox holds the batches that
    // wait (the collector's database); empty: memory only.
    std::string outbox_path;
  };

  // What is wrong with a connection string before any server is asked:
  // libpq cannot read it, or it holds a password (which belongs in
  // PGPASSWORD or a passfile, not on a command line or in a file others
  // read); nullopt when nothing is.
  static std::optional<std::string> ConnectionProblem(const std::string& connection);

  // Checks the connection string and tries the server once: a string libpq
  // cannot read, a password in it, or a server that answers and refuses
  // (no such database or role, a failed login, no right to make the
  // tables) is refused with libpq's reason (ravodur::Error). A server
  // that does not answer is not: the sink starts, and batches wait.
  PostgresSink(Options options, Log* log = nullptr);
  ~PostgresSink() override;
  PostgresSink(const PostgresSink&) = delete;
  PostgresSink& operator=(const PostgresSink&) = delete;

  void Write(std::span<const Sample> samples) override;
  void Tick(double now) override;
  int MaxSleepMs() const override;
  // Hands over what is gathered and waits (at most flush_seconds while the
  // server is away) until every batch is committed or in the outbox file.
  void Flush() override;
  SinkCounters Counters() const override;

  double flush_seconds = 5;

  uint64_t committed() const { return committed_; }
  uint64_t dropped() const { return dropped_; }
  // Samples waiting: gathered, in memory, and in the outbox file.
  uint64_t queued() const;
  bool connected() const { return connected_; }
  // Batches found already committed when sent again.
  uint64_t skipped_batches() const { return skipped_batches_; }
  // CPU time of the writer thread so far, in seconds.
  double writer_cpu_seconds() const { return writer_cpu_; }
  // Where the sink writes, without the password: "host=... port=... dbname=...".
  const std::string& where() const { return where_; }

  // What is still only in memory when the sink goes: lost. Stops the
  // writer (moving what it holds to the file when there is one).
  uint64_t Close();

 private:
  // Small and trivially destroyed: a batch is one block of memory, which
  // the writer reads through once.
  enum class Kind : uint8_t { kNone, kNumber, kText };
  struct Row {
    int64_t time_us;
    union {
      double number;  // kNumber
      uint64_t text;  // kText: its index in the batch's texts
    };
    uint32_t tag;  // index into tags_
    Quality quality;
    Kind kind;
  };
  struct Batch {
    int64_t run = 0;  // the sink's random number
    int64_t seq = 0;  // its batches' order
    std::vector<Row> rows;
    std::vector<std::string> texts;
  };
  struct TagInfo {
    std::string plc, tag, unit;
    double scale = 1, offset = 0;
  };
  enum class Outcome : uint8_t { kCommitted, kSkipped, kRejected, kRetry };

  // The loop's side.
  uint32_t Intern(const Sample& s);
  void HandOver();
  // Logs what changed since the last call.
  void Say();
  std::string Waiting() const;

  // The writer's side (and the constructor's, before the writer starts).
  void Writer();
  // Connects and makes the tables; false with failure_ set, and away_ when
  // the server did not answer (rather than refused).
  bool Connect();
  void Disconnect();
  // Raise PgFailure.
  void Check(pg_result* result, int want);
  void Run(const char* sql);
  bool Exists(const char* sql);
  void MakeTables();
  void StartCopy(const char* sql);
  void PutCopy();
  void EndCopy();
  Outcome Commit(const Batch& batch);
  // Gives every tag known an id in tag_ids_.
  void ResolveTags();
  void Spill(std::deque<Batch>& batches, std::unique_lock<std::mutex>& lock, bool ahead = false);
  void SpillReady(std::unique_lock<std::mutex>& lock);
  void Forget(const PostgresOutbox::Entry& entry);
  std::string Encode(const Batch& batch);
  Batch Decode(const PostgresOutbox::Entry& entry);
  TagInfo TagAt(uint32_t index);
  // settings: the caller's unit, scale and offset replace those known.
  uint32_t InternLocked(TagInfo info, bool settings);

  Options options_;
  Log* log_ = nullptr;
  std::string where_;
  int64_t run_ = 0;
  int64_t next_seq_ = 1;

  // Tags by index: added by the loop and by the writer (batches from the
  // file), read by the writer.
  mutable std::mutex tags_mutex_;
  std::deque<TagInfo> tags_;
  std::unordered_map<std::string, uint32_t> tag_index_;  // "plc\0tag"
  // The loop's own: its lookups take no lock.
  std::unordered_map<std::string, uint32_t> loop_index_;
  std::string key_;

  Batch gathering_;
  double batch_started_ = -1;
  double now_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Batch> ready_;
  uint64_t ready_rows_ = 0;
  uint64_t in_hand_rows_ = 0;  // a batch from memory being committed
  bool stop_ = false;
  std::string why_;           // the last failure, for the log
  std::string drop_cause_;    // why samples were last dropped
  std::string outbox_error_;  // the file's last failure
  uint64_t connections_ = 0;

  // The writer's own.
  pg_conn* conn_ = nullptr;
  std::unique_ptr<PostgresOutbox> outbox_;  // made before the writer starts
  std::vector<int64_t> tag_ids_;            // by index: every tag below its size has one
  bool tables_made_ = false;
  bool away_ = false;
  std::string failure_;  // why the last Connect failed
  double pause_ = 0.1;
  std::string collector_literal_;  // the name, quoted for SQL
  std::string copy_;               // COPY data being made
  std::string refusal_;            // the last batch's failure

  // Shared, for counters and the log.
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> committed_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> in_file_{0};
  std::atomic<uint64_t> skipped_batches_{0};
  std::atomic<double> writer_cpu_{0};

  // The loop's, for the log.
  uint64_t told_drops_ = 0;
  uint64_t told_connections_ = 0;
  bool said_away_ = false;
  bool said_once_ = false;
  std::thread writer_;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_POSTGRES_SINK_H_
