/*
 * Buffers samples on the loop's thread into a gathering batch and hands each full or overdue
 * batch, with a rising sequence number, to a writer thread through the ready_ deque guarded by
 * mutex_. The writer commits each batch in its own transaction: ClaimBatch records the run and
 * sequence number so that a replayed batch is skipped, ResolveTags maps the sink's tag indices to
 * server ids, and a binary COPY sends the rows. While the server is away or slow, batches spill
 * into the PostgresOutbox file, which is drained first, oldest first, so order is kept across
 * restarts. Without a file, memory holds at most max_queued samples and the oldest batches are
 * dropped.
 */
#include "collect/postgres_sink.h"

#include <libpq-fe.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "collect/clocks.h"
#include "collect/config.h"
#include "collect/log.h"
#include "collect/postgres_outbox.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

constexpr double kLongestPause = 5;
// PostgreSQL counts time from 2000-01-01 UTC, in microseconds.
constexpr int64_t kPostgresEpochUs = 946'684'800'000'000;
// COPY data goes to libpq in pieces of this size.
constexpr size_t kCopyPiece = 1 << 20;
// QualityName's, with their lengths.
constexpr std::string_view kQualityNames[] = {"good", "timeout", "end_code", "bad_reply"};

// libpq's messages end with a newline, and may hold several lines.
std::string Trimmed(const char* text) {
  // Trailing newlines are stripped before inner ones become spaces, so the result never ends in a
  // stray space.
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// A server's refusal, or a connection's end.
struct PgFailure : Error {
  // The sqlstate picks the outcome: empty means the connection is gone and the batch is retried,
  // while class 22 means the data itself was refused.
  PgFailure(const std::string& what, std::string state)
      : Error(errc::kStoreFailed, what), sqlstate(std::move(state)) {}
  std::string sqlstate;  // empty when the connection failed
};

// Binary COPY: a header, then per row a field count and each field as its
// length (-1: NULL) and bytes, in network order.
class CopyWriter {
 public:
  explicit CopyWriter(std::string& out) : out_(out) {
    // The binary COPY signature followed by zero flags and a zero header-extension length; sizeof
    // minus one drops only the literal's final NUL, keeping the embedded zeros.
    static constexpr char kHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
    out_.assign(kHeader, sizeof(kHeader) - 1);
  }
  // The field count is 16 bits; End later writes -1 in the same width as the trailer.
  void Row(int16_t fields) { Be16(fields); }
  // Each field is its 32-bit byte length followed by its value.
  void Int64(int64_t v) {
    Be32(8);
    Be64(static_cast<uint64_t>(v));
  }
  void Int32(int32_t v) {
    Be32(4);
    Be32(static_cast<uint32_t>(v));
  }
  // The IEEE bits in network order, as float8's binary input expects.
  void Double(double v) {
    Be32(8);
    Be64(std::bit_cast<uint64_t>(v));
  }
  void Text(std::string_view s) {
    Be32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void Null() { Be32(0xffffffffu); }
  void End() { Be16(0xffff); }

 private:
  void Be16(uint16_t v) {
    const char b[2] = {char(v >> 8), char(v)};
    out_.append(b, 2);
  }
  // Swaps unconditionally, which gives network order on a little-endian host.
  void Be32(uint32_t v) {
    v = __builtin_bswap32(v);
    out_.append(reinterpret_cast<const char*>(&v), 4);
  }
  void Be64(uint64_t v) {
    v = __builtin_bswap64(v);
    out_.append(reinterpret_cast<const char*>(&v), 8);
  }
  std::string& out_;
};

// The outbox blob: this machine's byte order (the file stays on it).
class Packer {
 public:
  // Values are stored as their raw native bytes; a string is stored as a 32-bit length followed by
  // its bytes.
  explicit Packer(std::string& out) : out_(out) {}
  template <typename T>
  void Put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  void Put(const std::string& s) {
    Put(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }

 private:
  std::string& out_;
};

// Reads fields in the order Packer wrote them. Every read checks for room first, so a truncated
// blob throws kMalformedFile, which Writer treats as a lost batch.
class Unpacker {
 public:
  explicit Unpacker(const std::string& in) : in_(in) {}
  template <typename T>
  T Get() {
    T v;
    Need(sizeof(v));
    std::memcpy(&v, in_.data() + at_, sizeof(v));
    at_ += sizeof(v);
    return v;
  }
  std::string Text() {
    const auto n = Get<uint32_t>();
    Need(n);
    std::string s = in_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  // Since at_ only advances after a successful Need, size minus at_ never underflows.
  void Need(size_t n) const {
    if (in_.size() - at_ < n)
      throw Error(errc::kMalformedFile, "a damaged batch in the outbox file");
  }
  const std::string& in_;
  size_t at_ = 0;
};

// A missing part shows as "?"; only the host, port, database and user go into the log text.
std::string Where(PGconn* conn) {
  auto value = [](const char* v) { return std::string(v != nullptr && *v ? v : "?"); };
  return "host=" + value(PQhost(conn)) + " port=" + value(PQport(conn)) +
         " dbname=" + value(PQdb(conn)) + " user=" + value(PQuser(conn));
}

// Run in this order by MakeTables: tags must exist before sample_rows refers to it, and the view
// needs both.
const char* const kTables[] = {
    "CREATE TABLE IF NOT EXISTS tags (id bigserial PRIMARY KEY, plc text NOT NULL, "
    "tag text NOT NULL, unit text, scale float8, \"offset\" float8, collector text, "
    "UNIQUE (plc, tag))",
    "CREATE TABLE IF NOT EXISTS sample_rows (time timestamptz NOT NULL, "
    "tag_id bigint NOT NULL REFERENCES tags (id), value float8, text text, "
    "quality text NOT NULL)",
    "CREATE INDEX IF NOT EXISTS samples_by_tag ON sample_rows (tag_id, time)",
    "CREATE OR REPLACE VIEW samples AS SELECT r.time, t.plc, t.tag, r.value, r.text, "
    "r.quality, t.collector FROM sample_rows r JOIN tags t ON t.id = r.tag_id",
    "CREATE TABLE IF NOT EXISTS collector_runs (run bigint PRIMARY KEY, collector text NOT NULL, "
    "started timestamptz NOT NULL DEFAULT now(), last_batch bigint NOT NULL, "
    "last_commit timestamptz)",
};

// Opens a batch's transaction and moves the run's last batch to its number
// unless it is there already: no row back means the batch was committed
// before. One round trip: BEGIN and the claim go together.
std::string ClaimBatch(int64_t run, const std::string& collector, int64_t seq) {
  // The WHERE clause lets the update happen only when the stored last_batch is lower, and
  // RETURNING yields a row for an insert or an update, and none otherwise. For example, with
  // last_batch at 7, replaying batch 7 returns nothing and gives kSkipped, while batch 8 returns a
  // row. PQexec hands back only the last statement's result, leaving the transaction open.
  return "BEGIN; INSERT INTO collector_runs (run, collector, last_batch, last_commit) VALUES (" +
         std::to_string(run) + ", " + collector + ", " + std::to_string(seq) +
         ", now()) ON CONFLICT (run) DO UPDATE SET last_batch = excluded.last_batch, "
         "last_commit = now() WHERE collector_runs.last_batch < excluded.last_batch RETURNING 1";
}

// New tags, in an order that two collectors share (no deadlock when both
// add the same tags), each taking this run's settings and collector.
const char kAddTags[] =
    "WITH up AS (INSERT INTO tags (plc, tag, unit, scale, \"offset\", collector) "
    "SELECT plc, tag, unit, scale, \"offset\", $1 FROM new_tags ORDER BY plc, tag "
    "ON CONFLICT (plc, tag) DO UPDATE SET unit = excluded.unit, scale = excluded.scale, "
    "\"offset\" = excluded.\"offset\", collector = excluded.collector RETURNING id, plc, tag) "
    "SELECT n.idx, up.id FROM up JOIN new_tags n USING (plc, tag)";

}  // namespace

// libpq parses the string. A non-empty password keyword is refused, and the parse error text is
// freed after it is copied.
std::optional<std::string> PostgresSink::ConnectionProblem(const std::string& connection) {
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(connection.c_str(), &error);
  if (parsed == nullptr) {
    const std::string why = Trimmed(error != nullptr ? error : "out of memory");
    PQfreemem(error);
    return "the connection string cannot be read: " + why;
  }
  bool password = false;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    password = password || (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val);
  PQconninfoFree(parsed);
  if (password)
    return "the connection string holds a password; give it in PGPASSWORD or a passfile "
           "(~/.pgpass) instead";
  return std::nullopt;
}

PostgresSink::PostgresSink(Options options, Log* log) : options_(std::move(options)), log_(log) {
  if (const auto problem = ConnectionProblem(options_.connection))
    throw Error(errc::kInvalidArgument, "postgres: " + *problem);
  std::random_device random;
  // Two 32-bit draws are joined and shifted right by one, giving a non-negative 63-bit run number
  // that fits the bigint column; run numbers from separate processes differ with high probability.
  run_ = static_cast<int64_t>(((uint64_t(random()) << 32) | random()) >> 1);
  if (run_ == 0) run_ = 1;
  if (!options_.outbox_path.empty()) {
    outbox_ = std::make_unique<PostgresOutbox>(options_.outbox_path);
    // Samples left in the file by an earlier run count as queued from the start.
    in_file_ = outbox_->samples();
  }
  if (!Connect()) {
    // Answered and refused, or no answer at all: only the second may pass.
    if (!away_) throw Error(errc::kStoreFailed, "postgres: " + failure_ + " (" + where_ + ")");
    why_ = failure_;
    // Already logged here, so Say does not log the same outage again.
    said_away_ = true;
    if (log_ != nullptr)
      log_->Warning("postgres away",
                    {{"server", where_}, {"reason", why_}, {"waiting", Waiting()}});
  } else {
    connected_ = true;
    // With connections_ at 1, the first Say logs "postgres connected".
    connections_ = 1;
  }
  // The writer starts last, after where_, conn_ and the first connection state are set.
  writer_ = std::thread([this] { Writer(); });
  pthread_setname_np(writer_.native_handle(), "ravodur-pg");
}

PostgresSink::~PostgresSink() {
  Close();
}

std::string PostgresSink::Waiting() const {
  return outbox_ ? "in the outbox file " + options_.outbox_path
                 : "in memory, at most " + std::to_string(options_.max_queued) +
                       " samples; past that the oldest are lost";
}

bool PostgresSink::Connect() {
  // When PGCONNECT_TIMEOUT is set the value is empty, so the environment's timeout applies instead
  // of 10.
  const std::string timeout = std::getenv("PGCONNECT_TIMEOUT") ? "" : "10";
  // Later values win: the string's own over these defaults.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  // dbname carries the whole connection string and, with expand_dbname 1, is parsed as one, so its
  // keys override the two defaults before it.
  const char* values[] = {timeout.c_str(), "ravodur-collect", options_.connection.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) {
    failure_ = "out of memory";
    away_ = true;
    return false;
  }
  // Said in the log from the loop's thread: set once, before the writer.
  if (where_.empty()) where_ = Where(conn);
  if (PQstatus(conn) != CONNECTION_OK) {
    failure_ = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    // A server that answers the ping is there, and refused this login.
    away_ = PQpingParams(keys, values, 1) != PQPING_OK;
    return false;
  }
  // ClaimBatch pastes this literal into its SQL, so it must be escaped here; "'?'" stands in when
  // escaping fails.
  char* literal = PQescapeLiteral(conn, options_.collector.data(), options_.collector.size());
  collector_literal_ = literal != nullptr ? literal : "'?'";
  PQfreemem(literal);
  // "relation already exists, skipping" and the like are no news.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // Set before MakeTables, because Run and Check use conn_.
  conn_ = conn;
  try {
    // The shared tables are made once per sink. The temporary table is needed on every connection,
    // because temporary tables live only for their session.
    if (!tables_made_) MakeTables();
    tables_made_ = true;
    // ON COMMIT DELETE ROWS empties new_tags after each transaction, so every ResolveTags starts
    // with an empty table.
    Run("CREATE TEMP TABLE IF NOT EXISTS new_tags (idx int4, plc text, tag text, unit text, "
        "scale float8, \"offset\" float8) ON COMMIT DELETE ROWS");
  } catch (const PgFailure& e) {
    failure_ = e.what();
    // An empty sqlstate means the connection was lost (away); a server refusal leaves away_ false,
    // which makes the constructor throw.
    away_ = e.sqlstate.empty();
    Disconnect();
    return false;
  }
  // After a reconnect, ResolveTags looks up every known tag again.
  tag_ids_.clear();
  return true;
}

void PostgresSink::Disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  tag_ids_.clear();
}

// On any other status, takes the sqlstate and message, frees the result and throws. The state is
// cleared when the connection is no longer OK, so a lost link is never mistaken for a refusal.
void PostgresSink::Check(PGresult* result, int want) {
  if (result != nullptr && PQresultStatus(result) == want) return;
  std::string state;
  if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
  std::string why = Trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  // Used when the result carries no message of its own.
  if (why.empty()) why = Trimmed(PQerrorMessage(conn_));
  PQclear(result);
  if (PQstatus(conn_) != CONNECTION_OK) state.clear();
  throw PgFailure(why, state);
}

void PostgresSink::Run(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  // Either a result with rows (such as the advisory-lock SELECT) or a plain command result is
  // accepted; any other status throws.
  Check(r, PQresultStatus(r) == PGRES_TUPLES_OK ? PGRES_TUPLES_OK : PGRES_COMMAND_OK);
  PQclear(r);
}

bool PostgresSink::Exists(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  Check(r, PGRES_TUPLES_OK);
  const bool yes = PQntuples(r) > 0;
  PQclear(r);
  return yes;
}

void PostgresSink::MakeTables() {
  // Several collectors starting at once would race to make the same
  // tables: CREATE ... IF NOT EXISTS is not safe against that.
  Run("BEGIN");
  // A transaction-scoped advisory lock on a fixed key shared by every collector makes them create
  // the tables one at a time; COMMIT releases it.
  Run("SELECT pg_advisory_xact_lock(7234500331)");
  for (const char* sql : kTables) Run(sql);
  // A hypertable is made only when TimescaleDB is installed; migrate_data lets an existing
  // sample_rows that already holds rows be converted.
  if (Exists("SELECT 1 FROM pg_extension WHERE extname = 'timescaledb'"))
    Run("SELECT create_hypertable('sample_rows', 'time', if_not_exists => true, "
        "migrate_data => true)");
  Run("COMMIT");
}

// A cache used only on the loop's thread, so most samples need no tags_mutex_. The key is plc, a
// NUL byte, then tag, so "a"+"bc" and "ab"+"c" stay distinct; key_ is a reused buffer.
uint32_t PostgresSink::Intern(const Sample& s) {
  key_.assign(*s.plc);
  key_ += '\0';
  key_ += *s.tag;
  if (const auto it = loop_index_.find(key_); it != loop_index_.end()) return it->second;
  // With no config, a tag has no unit, scale 1 and offset 0.
  TagInfo info{*s.plc, *s.tag, "", 1, 0};
  if (const TagConfig* t = s.config) {
    info.unit = t->unit;
    info.scale = t->scale;
    info.offset = t->offset;
  }
  // true: this run's settings replace any that came from a batch decoded from the file.
  const uint32_t index = InternLocked(std::move(info), true);
  loop_index_.emplace(key_, index);
  return index;
}

// Shared by Intern on the loop's thread and Decode on the writer's thread. An index is the tag's
// position in tags_, which only grows, so every index stays valid.
uint32_t PostgresSink::InternLocked(TagInfo info, bool settings) {
  std::string key = info.plc;
  key += '\0';
  key += info.tag;
  std::lock_guard lock(tags_mutex_);
  if (const auto it = tag_index_.find(key); it != tag_index_.end()) {
    // This run's settings win over those of a batch from the outbox file.
    if (settings) tags_[it->second] = std::move(info);
    return it->second;
  }
  const auto index = static_cast<uint32_t>(tags_.size());
  tags_.push_back(std::move(info));
  tag_index_.emplace(std::move(key), index);
  return index;
}

// Returns a copy, because the other thread's push_back may reallocate tags_.
PostgresSink::TagInfo PostgresSink::TagAt(uint32_t index) {
  std::lock_guard lock(tags_mutex_);
  return tags_[index];
}

void PostgresSink::Write(std::span<const Sample> samples) {
  if (samples.empty()) return;
  // The batch_seconds clock starts at the last Tick's time, from the batch's first sample.
  if (gathering_.rows.empty()) batch_started_ = now_;
  for (const Sample& s : samples) {
    Row row{};
    row.time_us = s.time_us;
    row.tag = Intern(s);
    row.quality = s.quality;
    // NaN is NULL (see the header).
    if (const double* d = std::get_if<double>(&s.value); d && !std::isnan(*d)) {
      row.kind = Kind::kNumber;
      row.number = *d;
    } else if (const std::string* t = std::get_if<std::string>(&s.value)) {
      row.kind = Kind::kText;
      // The row keeps an index into the batch's texts rather than the string itself.
      row.text = gathering_.texts.size();
      gathering_.texts.push_back(*t);
    }
    gathering_.rows.push_back(row);
  }
  // A batch is handed over once it reaches batch_samples rows, or in Tick once batch_seconds have
  // passed.
  if (gathering_.rows.size() >= options_.batch_samples) HandOver();
}

void PostgresSink::Tick(double now) {
  now_ = now;
  if (!gathering_.rows.empty() && now - batch_started_ >= options_.batch_seconds) HandOver();
  Say();
}

// The milliseconds until the gathering batch is due. For example, with batch_started_ 10.0,
// batch_seconds 2 and now_ 11.25, this gives ceil(750) = 750; an overdue batch gives 0 and an
// empty one 1000.
int PostgresSink::MaxSleepMs() const {
  if (gathering_.rows.empty()) return 1000;
  return std::max(
      0, static_cast<int>(std::ceil((batch_started_ + options_.batch_seconds - now_) * 1000)));
}

void PostgresSink::HandOver() {
  if (gathering_.rows.empty()) return;
  {
    std::lock_guard lock(mutex_);
    ready_rows_ += gathering_.rows.size();
    gathering_.run = run_;
    // Numbers are taken under the lock in hand-over order, so within a run a later batch always
    // has a higher seq, which ClaimBatch relies on.
    gathering_.seq = next_seq_++;
    ready_.push_back(std::move(gathering_));
    // Without a file, memory is the bound: the oldest batches go first.
    // (The loop never waits for the server.)
    while (!outbox_ && ready_rows_ > options_.max_queued && ready_.size() > 1) {
      ready_rows_ -= ready_.front().rows.size();
      dropped_ += ready_.front().rows.size();
      drop_cause_ = connected_ ? "the server did not keep up and memory was full"
                               : "the server was away and memory was full";
      ready_.pop_front();
    }
  }
  gathering_ = Batch{};
  batch_started_ = -1;
  work_.notify_one();
}

// Shared state is copied under the lock and logged outside it, so the writer is never held up by
// logging.
void PostgresSink::Say() {
  if (log_ == nullptr) return;
  std::string why, cause;
  uint64_t connections;
  {
    std::lock_guard lock(mutex_);
    why = why_;
    cause = drop_cause_;
    connections = connections_;
  }
  // Logs once for each new connection; said_once_ picks between "connected" and "back", and
  // clearing said_away_ lets the next outage be logged.
  if (connections > told_connections_) {
    told_connections_ = connections;
    if (connected_) {
      log_->Info(said_once_ ? "postgres back" : "postgres connected",
                 {{"server", where_}, {"collector", options_.collector}, {"queued", queued()}});
      said_once_ = true;
      said_away_ = false;
    }
  }
  if (!connected_ && !said_away_ && !why.empty()) {
    said_away_ = true;
    log_->Warning("postgres away", {{"server", where_}, {"reason", why}, {"waiting", Waiting()}});
  }
  // dropped_ is read once so that the count logged and the mark saved match, and each dropped
  // sample is reported only once.
  if (const uint64_t dropped = dropped_; dropped > told_drops_) {
    log_->Error("postgres samples dropped",
                {{"count", dropped - told_drops_}, {"cause", cause}, {"server", where_}});
    told_drops_ = dropped;
  }
}

// Counts every stage: gathering, ready, in the writer's hands, and in the file (including samples
// left by earlier runs).
uint64_t PostgresSink::queued() const {
  std::lock_guard lock(mutex_);
  return gathering_.rows.size() + ready_rows_ + in_hand_rows_ + in_file_;
}

SinkCounters PostgresSink::Counters() const {
  SinkCounters c;
  c.name = "postgres";
  c.queued = queued();
  c.written = committed_;
  c.dropped = dropped_;
  c.connected = connected_;
  c.outbox = true;
  std::lock_guard lock(mutex_);
  if (!outbox_error_.empty()) c.behind = "the outbox could not be written: " + outbox_error_;
  return c;
}

// Waits up to flush_seconds for memory to empty and for the writer to finish its batch; batches in
// the file are not waited for.
void PostgresSink::Flush() {
  HandOver();
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(flush_seconds));
  std::unique_lock lock(mutex_);
  // With a file, what waits there is kept; without, only the server keeps it.
  done_.wait_until(lock, end, [&] { return ready_.empty() && in_hand_rows_ == 0; });
}

// Repeated calls only log and count, because the joinable check skips the stop. The result is the
// number of samples still in memory, unsaved; with a working file it is 0.
uint64_t PostgresSink::Close() {
  if (writer_.joinable()) {
    HandOver();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    writer_.join();
    Disconnect();
  }
  Say();
  std::lock_guard lock(mutex_);
  return ready_rows_;
}

// Runs until stopped, holding mutex_ except during disk and network work. Each pass does one
// thing: reconnect, spill, commit one batch, or wait. Only this thread touches conn_, tag_ids_ and
// copy_ once it has started.
void PostgresSink::Writer() {
  const double cpu0 = ThreadCpuSeconds();
  std::unique_lock lock(mutex_);
  double retry_at = 0;
  for (;;) {
    writer_cpu_ = ThreadCpuSeconds() - cpu0;
    const bool file_work = outbox_ && outbox_->batches() > 0;
    if (conn_ == nullptr) {
      // Away: what waits goes to the file, if there is one.
      if (outbox_ && !ready_.empty()) {
        SpillReady(lock);
        continue;
      }
      if (stop_) break;
      const double now = Monotonic();
      // The wait is cut short by a notify, so a new batch or a stop still gets spilled to the file
      // during the pause.
      if (now < retry_at) {
        work_.wait_for(lock, std::chrono::duration<double>(retry_at - now));
        continue;
      }
      // Connect blocks on the network, so the lock is released and the loop can keep handing over
      // batches.
      lock.unlock();
      const bool ok = Connect();
      lock.lock();
      if (ok) {
        pause_ = 0.1;
        ++connections_;
        connected_ = true;
        why_.clear();
      } else {
        why_ = failure_;
        connected_ = false;
        retry_at = Monotonic() + pause_;
        pause_ = std::min(kLongestPause, pause_ * 2);
      }
      continue;
    }
    // Memory is still sent to the server while the file is empty; once the file has a backlog, the
    // stop spills memory behind it rather than sending it first.
    if (stop_ && (ready_.empty() || file_work)) {
      // Stopping: the file's backlog waits for the next run, and what is in
      // memory joins it behind (never ahead of it to the server).
      if (outbox_ && !ready_.empty()) {
        SpillReady(lock);
      }
      break;
    }
    if (ready_.empty() && !file_work) {
      // Wakes Flush, which waits for memory to be empty.
      done_.notify_all();
      work_.wait(lock);
      continue;
    }
    // A server slower than the loop: with a file, the backlog waits there
    // rather than in memory.
    if (outbox_ && ready_rows_ > options_.max_queued) {
      SpillReady(lock);
      continue;
    }
    Batch batch;
    PostgresOutbox::Entry entry;
    bool from_file = false;
    // The file holds the oldest batches, so the file is drained before memory to keep the server's
    // order.
    if (file_work) {
      lock.unlock();
      try {
        outbox_->Oldest(entry);
        from_file = true;
        batch = Decode(entry);
      } catch (const std::exception& e) {
        // A file that cannot be read: the batch is lost, said so.
        lock.lock();
        // from_file is set only once Oldest has returned, so false here means the file could not
        // be read: this is handled like a lost link and retried after the pause. true means the
        // blob was damaged: the batch is dropped and removed.
        if (!from_file) {
          outbox_error_ = e.what();
          why_ = e.what();
          lock.unlock();
          Disconnect();  // retried with the pauses
          lock.lock();
          connected_ = false;
          retry_at = Monotonic() + pause_;
          continue;
        }
        dropped_ += entry.samples;
        drop_cause_ = e.what();
        lock.unlock();
        Forget(entry);
        lock.lock();
        continue;
      }
      lock.lock();
    } else {
      batch = std::move(ready_.front());
      ready_.pop_front();
      ready_rows_ -= batch.rows.size();
    }
    // A batch from the file still counts in in_file_ until Forget removes it, so it is not counted
    // here too.
    in_hand_rows_ = from_file ? 0 : batch.rows.size();
    lock.unlock();
    const Outcome outcome = Commit(batch);
    // Committed, skipped and rejected batches all leave the file; on kRetry the batch stays at the
    // head for the next attempt.
    if (from_file && outcome != Outcome::kRetry) Forget(entry);
    lock.lock();
    in_hand_rows_ = 0;
    switch (outcome) {
      case Outcome::kCommitted:
        committed_ += batch.rows.size();
        break;
      case Outcome::kSkipped:  // committed by an attempt whose reply was lost
        committed_ += batch.rows.size();
        ++skipped_batches_;
        break;
      case Outcome::kRejected:
        dropped_ += batch.rows.size();
        drop_cause_ = "the server refused the batch: " + refusal_;
        break;
      case Outcome::kRetry:
        connected_ = false;
        why_ = refusal_;
        retry_at = Monotonic() + pause_;
        pause_ = std::min(kLongestPause, pause_ * 2);
        // A batch from memory goes back to the front of the line. With a file, it is written ahead
        // of every row there, so nothing overtakes it.
        if (!from_file) {
          // Back at the head of the line: in the file, or in memory.
          ready_rows_ += batch.rows.size();
          ready_.push_front(std::move(batch));
          if (outbox_) {
            std::deque<Batch> first;
            first.push_back(std::move(ready_.front()));
            ready_.pop_front();
            ready_rows_ -= first.front().rows.size();
            lock.unlock();
            Spill(first, lock, /*ahead=*/true);
          }
        }
        break;
    }
    // Wakes Flush after each finished batch.
    done_.notify_all();
  }
  // Stopping with the server away: the file keeps what it can.
  if (outbox_ && !ready_.empty()) {
    SpillReady(lock);
  }
  writer_cpu_ = ThreadCpuSeconds() - cpu0;
  done_.notify_all();
}

// Called locked; returns locked. Everything waiting in memory goes to the
// file.
void PostgresSink::SpillReady(std::unique_lock<std::mutex>& lock) {
  // The deque is swapped out under the lock, and the disk writes happen unlocked so HandOver is
  // not blocked.
  std::deque<Batch> batches;
  batches.swap(ready_);
  ready_rows_ = 0;
  lock.unlock();
  Spill(batches, lock);
}

// Called unlocked; returns locked. What the file does not take goes back
// to memory, in order.
void PostgresSink::Spill(std::deque<Batch>& batches, std::unique_lock<std::mutex>& lock,
                         bool ahead) {
  std::string failure;
  size_t put = 0;
  // Each ahead insert goes before the one before it, so a multi-batch list would be reversed;
  // ahead is only used here with one batch.
  for (; put < batches.size(); ++put) {
    // seq 0 is a placeholder, because the file assigns its own order; the batch's sequence number
    // goes in the batch field.
    PostgresOutbox::Entry e{0, batches[put].run, batches[put].seq, batches[put].rows.size(),
                            Encode(batches[put])};
    try {
      outbox_->Put(e, ahead);
      in_file_ += e.samples;
    } catch (const std::exception& ex) {
      failure = ex.what();
      break;
    }
  }
  lock.lock();
  if (failure.empty()) return;
  outbox_error_ = failure;
  // Unwritten batches are pushed back to front from last to first, which keeps their order. For
  // example, with five batches and put 2, pushing 4, 3, 2 leaves 2, 3, 4 at the head.
  for (size_t i = batches.size(); i-- > put;) {
    ready_rows_ += batches[i].rows.size();
    ready_.push_front(std::move(batches[i]));
  }
}

void PostgresSink::Forget(const PostgresOutbox::Entry& entry) {
  try {
    // If removal fails, the row stays in the file and is sent again, and ClaimBatch then skips it
    // on the server.
    outbox_->Remove(entry.seq, entry.samples);
    in_file_ -= entry.samples;
  } catch (const std::exception& e) {
    // Sent again next time, and skipped by the server: no harm.
    std::lock_guard lock(mutex_);
    outbox_error_ = e.what();
  }
}

// One transaction per batch: claim, resolve tags, COPY the rows, COMMIT. A lost reply after COMMIT
// leads to a retry, which the claim turns into kSkipped.
PostgresSink::Outcome PostgresSink::Commit(const Batch& batch) {
  try {
    PGresult* r = PQexec(conn_, ClaimBatch(batch.run, collector_literal_, batch.seq).c_str());
    Check(r, PGRES_TUPLES_OK);
    const bool fresh = PQntuples(r) == 1;
    PQclear(r);
    if (!fresh) {
      Run("ROLLBACK");
      return Outcome::kSkipped;
    }
    ResolveTags();
    StartCopy("COPY sample_rows (time, tag_id, value, text, quality) FROM STDIN (FORMAT binary)");
    copy_.reserve(kCopyPiece + 4096);
    CopyWriter w(copy_);
    for (const Row& row : batch.rows) {
      w.Row(5);
      w.Int64(row.time_us - kPostgresEpochUs);
      // ResolveTags has just given every tag index known so far an id, and the batch holds only
      // such tags.
      w.Int64(tag_ids_[row.tag]);
      switch (row.kind) {
        case Kind::kNumber:
          w.Double(row.number);
          w.Null();
          break;
        case Kind::kText:
          w.Null();
          w.Text(batch.texts[row.text]);
          break;
        case Kind::kNone:
          w.Null();
          w.Null();
          break;
      }
      w.Text(kQualityNames[static_cast<size_t>(row.quality)]);
      // Sent to libpq in pieces of about kCopyPiece bytes, so copy_ never holds the whole batch.
      if (copy_.size() >= kCopyPiece) PutCopy();
    }
    w.End();
    EndCopy();
    Run("COMMIT");
    return Outcome::kCommitted;
  } catch (const PgFailure& e) {
    refusal_ = e.what();
    // A refusal on a live connection is rolled back, and tag_ids_ is cleared because ids made in
    // the rolled-back transaction may not exist. A class 22 data error means resending cannot
    // succeed; any other refusal reconnects and retries.
    if (!e.sqlstate.empty() && PQstatus(conn_) == CONNECTION_OK) {
      PQclear(PQexec(conn_, "ROLLBACK"));
      tag_ids_.clear();
      // The data itself is refused: sending it again would not help.
      if (e.sqlstate.starts_with("22")) return Outcome::kRejected;
    }
    Disconnect();
    return Outcome::kRetry;
  }
}

void PostgresSink::StartCopy(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  Check(r, PGRES_COPY_IN);
  PQclear(r);
}

void PostgresSink::PutCopy() {
  if (!copy_.empty() && PQputCopyData(conn_, copy_.data(), static_cast<int>(copy_.size())) != 1)
    throw PgFailure(Trimmed(PQerrorMessage(conn_)), "");
  copy_.clear();
}

void PostgresSink::EndCopy() {
  PutCopy();
  // Reads the COPY's own result and then drains any that remain, so the connection is ready for
  // the next command.
  if (PQputCopyEnd(conn_, nullptr) != 1) throw PgFailure(Trimmed(PQerrorMessage(conn_)), "");
  PGresult* r = PQgetResult(conn_);
  Check(r, PGRES_COMMAND_OK);
  PQclear(r);
  while ((r = PQgetResult(conn_)) != nullptr) PQclear(r);
}

void PostgresSink::ResolveTags() {
  // Every tag the sink knows gets its id, not only the batch's: a batch
  // holds only tags known before it reached the writer, so no row needs to
  // be looked at once the ids cover them all.
  size_t known;
  {
    std::lock_guard lock(tags_mutex_);
    known = tags_.size();
  }
  // tag_ids_ covers indices 0 to its size minus one; only higher indices are sent. For example,
  // with 5 known tags and 3 resolved, indices 3 and 4 are sent.
  if (tag_ids_.size() >= known) return;
  std::vector<uint32_t> need;
  for (size_t i = tag_ids_.size(); i < known; ++i) need.push_back(static_cast<uint32_t>(i));
  // A zero id marks a tag not yet resolved; the check at the end catches any the server did not
  // answer.
  tag_ids_.resize(known, 0);
  // The ids stay valid only if this transaction commits; a failure clears
  // them all.
  StartCopy("COPY new_tags FROM STDIN (FORMAT binary)");
  CopyWriter w(copy_);
  for (const uint32_t i : need) {
    const TagInfo t = TagAt(i);
    w.Row(6);
    w.Int32(static_cast<int32_t>(i));
    w.Text(t.plc);
    w.Text(t.tag);
    if (t.unit.empty())
      w.Null();
    else
      w.Text(t.unit);
    w.Double(t.scale);
    w.Double(t.offset);
  }
  w.End();
  EndCopy();
  const char* params[] = {options_.collector.c_str()};
  PGresult* r = PQexecParams(conn_, kAddTags, 1, nullptr, params, nullptr, nullptr, 0);
  Check(r, PGRES_TUPLES_OK);
  for (int i = 0; i < PQntuples(r); ++i) {
    const auto index = std::strtoul(PQgetvalue(r, i, 0), nullptr, 10);
    // Each result row pairs a new_tags idx with its id; an idx outside tag_ids_ is ignored.
    if (index < tag_ids_.size()) tag_ids_[index] = std::strtoll(PQgetvalue(r, i, 1), nullptr, 10);
  }
  PQclear(r);
  for (const uint32_t i : need)
    if (tag_ids_[i] <= 0) throw PgFailure("the server gave no id for a new tag", "");
}

// Gives the batch's tags dense local numbers in order of first appearance and stores their names
// and settings. For example, rows with tags 7, 3, 7 give the order [7, 3], with 7 as 0 and 3 as 1.
std::string PostgresSink::Encode(const Batch& batch) {
  std::string out;
  Packer p(out);
  // The batch's own tags by name: indices do not outlive the process.
  std::unordered_map<uint32_t, uint32_t> local;
  std::vector<uint32_t> order;
  for (const Row& row : batch.rows)
    if (local.emplace(row.tag, static_cast<uint32_t>(order.size())).second)
      order.push_back(row.tag);
  p.Put(static_cast<uint32_t>(order.size()));
  for (const uint32_t i : order) {
    const TagInfo t = TagAt(i);
    p.Put(t.plc);
    p.Put(t.tag);
    p.Put(t.unit);
    p.Put(t.scale);
    p.Put(t.offset);
  }
  p.Put(static_cast<uint32_t>(batch.rows.size()));
  for (const Row& row : batch.rows) {
    p.Put(row.time_us);
    p.Put(local[row.tag]);
    p.Put(static_cast<uint8_t>(row.quality));
    p.Put(static_cast<uint8_t>(row.kind));
    if (row.kind == Kind::kNumber) p.Put(row.number);
    if (row.kind == Kind::kText) p.Put(batch.texts[row.text]);
  }
  return out;
}

// Re-interns the stored names into this process's indices without overwriting this run's settings.
// A tag number, quality or kind out of range throws kMalformedFile, as does a truncated blob.
PostgresSink::Batch PostgresSink::Decode(const PostgresOutbox::Entry& entry) {
  Unpacker u(entry.blob);
  Batch batch{entry.run, entry.batch, {}, {}};
  std::vector<uint32_t> index(u.Get<uint32_t>());
  for (uint32_t& i : index) {
    TagInfo t;
    t.plc = u.Text();
    t.tag = u.Text();
    t.unit = u.Text();
    t.scale = u.Get<double>();
    t.offset = u.Get<double>();
    i = InternLocked(std::move(t), false);
  }
  const auto rows = u.Get<uint32_t>();
  const auto damaged = [] {
    return Error(errc::kMalformedFile, "a damaged batch in the outbox file");
  };
  for (uint32_t n = 0; n < rows; ++n) {
    Row row{};
    row.time_us = u.Get<int64_t>();
    const auto tag = u.Get<uint32_t>();
    const auto quality = u.Get<uint8_t>();
    if (tag >= index.size() || quality > static_cast<uint8_t>(Quality::kBadReply)) throw damaged();
    row.tag = index[tag];
    row.quality = static_cast<Quality>(quality);
    row.kind = static_cast<Kind>(u.Get<uint8_t>());
    if (row.kind == Kind::kNumber) {
      row.number = u.Get<double>();
    } else if (row.kind == Kind::kText) {
      row.text = batch.texts.size();
      batch.texts.push_back(u.Text());
    } else if (row.kind != Kind::kNone) {
      throw damaged();
    }
    batch.rows.push_back(std::move(row));
  }
  return batch;
}

}  // namespace ravodur::collect
