// The PostgreSQL sink against a real server the tests start: what arrives
// is what was recorded, once, across the server's absence, a lost COMMIT
// reply and a restart of the sink; a connection the server refuses stops
// the start with its reason.
#include "collect/postgres_sink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <thread>

#include "client/values.h"
#include "collect/collector.h"
#include "collect/config.h"
#include "collect/log.h"
#include "collect/metrics.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/postgres_server.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

using collect::PostgresSink;
using collect::Quality;
using testing::KeepingSink;
using testing::PostgresServer;
using testing::ScratchDir;

// A sample as one comparable line: time, PLC, tag, value, quality.
std::string Line(int64_t time_us, const std::string& plc, const std::string& tag,
                 const collect::Value& value, const std::string& quality) {
  char v[64] = "-";
  if (const double* d = std::get_if<double>(&value); d && !std::isnan(*d))
    std::snprintf(v, sizeof(v), "n%.17g", *d);
  std::string text = v;
  if (const auto* t = std::get_if<std::string>(&value)) text = "t" + *t;
  return std::to_string(time_us) + " " + plc + " " + tag + " " + text + " " + quality;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> Lines(const std::vector<testing::Kept>& kept) {
  std::vector<std::string> out;
  for (const auto& k : kept)
    out.push_back(Line(k.time_us, k.plc, k.tag, k.value, collect::QualityName(k.quality)));
  return Sorted(out);
}

// Every row of the database's samples view.
std::vector<std::string> Lines(const PostgresServer& server, const std::string& db) {
  std::vector<std::string> out;
  for (const auto& r :
       server.Query("SELECT (extract(epoch FROM time) * 1000000)::bigint, plc, tag, "
                    "value IS NOT NULL, value, text IS NOT NULL, text, quality FROM samples",
                    db)) {
    collect::Value v;
    if (r[3] == "t") v = std::strtod(r[4].c_str(), nullptr);
    if (r[5] == "t") v = r[6];
    out.push_back(Line(std::stoll(r[0]), r[1], r[2], v, r[7]));
  }
  return Sorted(out);
}

// Samples made by hand, of tags that outlive them.
class Made {
 public:
  explicit Made(int tags) {
    for (int i = 0; i < tags; ++i) names_.push_back("t" + std::to_string(i));
  }
  // One sample of every tag at time_us, values from first on.
  std::vector<collect::Sample> At(int64_t time_us, double first) {
    std::vector<collect::Sample> out;
    for (size_t i = 0; i < names_.size(); ++i) {
      collect::Sample s;
      s.time_us = time_us;
      s.plc = &plc_;
      s.tag = &names_[i];
      s.value = first + static_cast<double>(i);
      out.push_back(s);
      kept_.push_back({time_us, plc_, names_[i], s.value, Quality::kGood});
    }
    return out;
  }
  const std::vector<testing::Kept>& kept() const { return kept_; }

 private:
  std::string plc_ = "hand";
  std::vector<std::string> names_;
  std::vector<testing::Kept> kept_;
};

// Writes n batches of made samples through sink, one a Tick apart.
void WriteBatches(PostgresSink& sink, Made& made, int n, double& now) {
  for (int b = 0; b < n; ++b) {
    const auto samples = made.At(1'800'000'000'000'000 + int64_t(made.kept().size()), b * 100.0);
    sink.Write(samples);
    now += 10;  // past batch_seconds: each Write is its own batch
    sink.Tick(now);
  }
}

bool WaitFor(const std::function<bool()>& done) {
  return testing::WaitFor(done, std::chrono::seconds(60));
}

class PostgresSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::NoPostgres().empty()) server_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << testing::NoPostgres();
    static int n = 0;
    db_ = server_->Database("t" + std::to_string(++n));
  }
  PostgresSink::Options Options() const {
    PostgresSink::Options o;
    o.connection = server_->Connection(db_);
    o.collector = "c1";
    return o;
  }

  static PostgresServer* server_;
  std::string db_;
  ScratchDir dir_;
};

PostgresServer* PostgresSinkTest::server_ = nullptr;

// Every type, a NaN, a scaled tag with its unit and a silent PLC: the rows
// in the database are the samples recorded, each once, over many batches.
TEST_F(PostgresSinkTest, BatchesArriveAsRecorded) {
  auto o = testing::OnAnyPort();
  o.plcs = 2;
  auto plcs = testing::StartSimulator(o);
  plcs->SetWord("D", 0, static_cast<uint16_t>(-1234));
  const float f[] = {std::numeric_limits<float>::quiet_NaN(), 1.5f};
  const auto fw = values::ToWords<float>(f);
  for (size_t i = 0; i < fw.size(); ++i) plcs->SetWord("D", 10 + i, fw[i]);
  plcs->SetWord("D", 20, 'H' | ('i' << 8));
  plcs->SetBit("M", 3, true);
  const std::string group =
      "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D0\", count = 2 }, "
      "{ name = \"f\", address = \"D10\", type = \"float\", count = 2 }, "
      "{ name = \"t\", address = \"D20\", type = \"text\", count = 4 }, "
      "{ name = \"m\", address = \"M3\", type = \"bool\" }, "
      "{ name = \"oil\", address = \"D1\", scale = 0.5, offset = -40, unit = \"degC\" }]\n";
  const std::string toml = testing::PlcToml("a", plcs->port(0, 0), "frame = \"1E\"\n" + group) +
                           testing::PlcToml("b", plcs->port(1, 0), "frame = \"1E\"\n" + group) +
                           testing::PlcToml("silent", testing::FreeLoopbackPort(),
                                            "frame = \"1E\"\ntimeout_ms = 50\n" + group);
  collect::Collector c(collect::ParseConfig(toml, "c.toml"));
  KeepingSink kept;
  auto options = Options();
  options.batch_seconds = 0.1;
  PostgresSink sink(options);
  c.AddSink(&kept);
  c.AddSink(&sink);
  ASSERT_TRUE(testing::RunUntil(c, [&] {
    return kept.Of("a", "w[0]").size() >= 30 && kept.Of("silent", "w[0]").size() >= 2;
  }));
  c.Flush();
  EXPECT_EQ(Lines(*server_, db_), Lines(kept.kept));
  EXPECT_EQ(sink.committed(), kept.kept.size());
  EXPECT_EQ(kept.Of("a", "f[0]").size(), kept.Of("a", "f[1]").size());
  EXPECT_GT(std::stoi(server_->Query("SELECT last_batch FROM collector_runs", db_).at(0).at(0)), 3);
  // The NaN is NULL with quality good; the text is text.
  EXPECT_EQ(server_->Query("SELECT count(*) FROM samples WHERE plc = 'a' AND tag = 'f[0]' AND "
                           "value IS NULL AND text IS NULL AND quality = 'good'",
                           db_)[0][0],
            std::to_string(kept.Of("a", "f[0]").size()));
  EXPECT_EQ(server_->Query("SELECT DISTINCT text FROM samples WHERE plc = 'a' AND tag = 't'", db_),
            (std::vector<std::vector<std::string>>{{"Hi"}}));
  EXPECT_EQ(server_->Query("SELECT unit, scale, \"offset\", collector FROM tags WHERE plc = 'a' "
                           "AND tag = 'oil'",
                           db_),
            (std::vector<std::vector<std::string>>{{"degC", "0.5", "-40", "c1"}}));
}

// The server goes away mid-run and comes back: every sample arrives, once
// and in its batch, whether the batches waited in memory or in the file.
class PostgresAway : public PostgresSinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PostgresAway, LosesAndRepeatsNothing) {
  const bool file = GetParam();
  auto o = testing::OnAnyPort();
  o.plcs = 3;
  auto plcs = testing::StartSimulator(o);
  std::string toml;
  for (int i = 0; i < 3; ++i)
    toml += testing::PlcToml("p" + std::to_string(i), plcs->port(i, 0),
                             "frame = \"1E\"\n[[plc.group]]\ninterval_ms = 10\n"
                             "tags = [{ name = \"w\", address = \"D0\", count = 4 }]\n");
  collect::Collector c(collect::ParseConfig(toml, "c.toml"));
  KeepingSink kept;
  auto options = Options();
  options.batch_seconds = 0.05;
  if (file) options.outbox_path = dir_ / "outbox.sqlite";
  PostgresSink sink(options);
  c.AddSink(&kept);
  c.AddSink(&sink);
  testing::RunFor(c, std::chrono::milliseconds(500));
  server_->Stop();
  ASSERT_TRUE(testing::RunUntil(c, [&] { return !sink.connected(); }));
  const size_t before = kept.kept.size();
  ASSERT_TRUE(testing::RunUntil(c, [&] { return kept.kept.size() > before + 500; }));
  testing::RunFor(c, std::chrono::milliseconds(300));
  EXPECT_GT(sink.queued(), 500u);
  if (file) {
    EXPECT_GT(sink.Counters().queued, 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(options.outbox_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM postgres_outbox", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_GT(sqlite3_column_int(st, 0), 0) << "batches wait in the file";
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(testing::RunUntil(
      c, [&] { return sink.connected() && sink.queued() < 100; }, std::chrono::seconds(60)));
  c.Flush();
  if (file) {
    // The file drains after the memory has gone in order behind it.
    ASSERT_TRUE(testing::RunUntil(c, [&] { return sink.queued() == 0; }));
    c.Flush();
  }
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(Lines(*server_, db_), Lines(kept.kept));
}

INSTANTIATE_TEST_SUITE_P(, PostgresAway, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InFile" : "InMemory"; });

// A sink that stops while the server is away leaves its batches in the
// file; the next run sends them, once.
TEST_F(PostgresSinkTest, TheNextRunSendsWhatTheFileKept) {
  auto options = Options();
  options.outbox_path = dir_ / "outbox.sqlite";
  Made made(50);
  double now = 0;
  {
    PostgresSink first(options);
    WriteBatches(first, made, 2, now);
    first.Flush();
    server_->Stop();
    WriteBatches(first, made, 3, now);
    EXPECT_EQ(first.Close(), 0u) << "nothing is lost: the file keeps it";
    EXPECT_EQ(first.queued(), 150u);
  }
  ASSERT_TRUE(server_->Start());
  PostgresSink second(options);
  ASSERT_TRUE(WaitFor([&] { return second.queued() == 0; }));
  EXPECT_EQ(second.committed(), 150u);
  EXPECT_EQ(Lines(*server_, db_), Lines(made.kept()));
}

// Relays a client's connection to the server, and cuts it once, instead of
// passing on the server's reply to the nth COMMIT: the client cannot know
// whether its transaction went in.
class CommitCutter {
 public:
  CommitCutter(uint16_t server_port, int cut_at) : server_port_(server_port), cut_at_(cut_at) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::BindLoopback(listener_);
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CommitCutter() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int commits() const { return commits_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(server_port_);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) Relay(client, server);
      close(client);
      close(server);
    }
  }
  // One connection at a time: the sink's.
  void Relay(int client, int server) {
    std::string from_server;
    char buffer[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = read(client, buffer, sizeof(buffer));
        if (n <= 0 || write(server, buffer, size_t(n)) != n) return;
      }
      if (p[1].revents) {
        const ssize_t n = read(server, buffer, sizeof(buffer));
        if (n <= 0) return;
        from_server.append(buffer, size_t(n));
        // Whole messages only: a type byte and a length (itself included).
        size_t whole = 0;
        while (from_server.size() - whole >= 5) {
          uint32_t length;
          std::memcpy(&length, from_server.data() + whole + 1, 4);
          length = ntohl(length);
          if (from_server.size() - whole < 1 + length) break;
          if (from_server[whole] == 'C' && from_server.compare(whole + 5, 6, "COMMIT") == 0 &&
              ++commits_ == cut_at_)
            return;  // the reply is never passed on
          whole += 1 + length;
        }
        if (write(client, from_server.data(), whole) != ssize_t(whole)) return;
        from_server.erase(0, whole);
      }
    }
  }

  uint16_t server_port_;
  int cut_at_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> commits_{0};
  std::thread thread_;
};

// The reply to a batch's COMMIT is lost: the sink sends the batch again on
// a new connection, and the server, which did commit it, takes it once.
TEST_F(PostgresSinkTest, ABatchWhoseCommitReplyWasLostGoesInOnce) {
  // The first COMMIT makes the tables; the second is the first batch's.
  CommitCutter cutter(server_->port(), 2);
  auto options = Options();
  options.connection = server_->TcpConnection(cutter.port(), db_);
  PostgresSink sink(options);
  Made made(20);
  double now = 0;
  WriteBatches(sink, made, 3, now);
  ASSERT_TRUE(WaitFor([&] { return sink.queued() == 0; }));
  EXPECT_GE(cutter.commits(), 2);
  EXPECT_EQ(sink.skipped_batches(), 1u);
  EXPECT_EQ(sink.committed(), 60u);
  EXPECT_EQ(Lines(*server_, db_), Lines(made.kept()));
}

struct Refusal {
  const char* name;
  // The connection string, given the server's own (for this test's database).
  std::string (*connection)(const std::string& good);
  const char* reason;
};

void PrintTo(const Refusal& r, std::ostream* out) {
  *out << r.name;
}

class PostgresRefusal : public PostgresSinkTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PostgresRefusal, StopsTheStartWithTheReason) {
  auto o = Options();
  o.connection = GetParam().connection(o.connection);
  std::ostringstream said;
  collect::Log log(said, collect::Log::Format::kText, collect::Log::Level::kDebug);
  try {
    PostgresSink sink(o, &log);
    FAIL() << "started with " << o.connection;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    , PostgresRefusal,
    ::testing::Values(
        Refusal{"Unreadable", [](const std::string& good) { return good + " port"; },
                "the connection string cannot be read: missing \"=\" after \"port\""},
        Refusal{"Password", [](const std::string& good) { return good + " password=s3cret"; },
                "holds a password"},
        Refusal{"NoDatabase", [](const std::string& good) { return good + " dbname=no_such_db"; },
                "database \"no_such_db\" does not exist"},
        Refusal{"NoRole", [](const std::string& good) { return good + " user=no_such_role"; },
                "role \"no_such_role\" does not exist"}),
    [](const auto& info) { return info.param.name; });

// A server that does not answer is no reason to refuse: the sink starts,
// says so, and the batches wait.
TEST_F(PostgresSinkTest, AServerAwayAtTheStartIsWaitedFor) {
  auto o = Options();
  o.connection = server_->TcpConnection(testing::FreeLoopbackPort(), db_);
  std::ostringstream said;
  collect::Log log(said, collect::Log::Format::kText, collect::Log::Level::kDebug);
  PostgresSink sink(o, &log);
  EXPECT_FALSE(sink.connected());
  EXPECT_NE(said.str().find("warning: postgres away: server=\"host=127.0.0.1 port="),
            std::string::npos)
      << said.str();
  EXPECT_NE(said.str().find("waiting=\"in memory, at most"), std::string::npos) << said.str();
  Made made(10);
  double now = 0;
  WriteBatches(sink, made, 2, now);
  EXPECT_EQ(sink.queued(), 20u);
  // Health names the sink's trouble in its own words.
  collect::Metrics metrics;
  metrics.published_at = 1;
  metrics.sinks = {sink.Counters()};
  collect::HealthBounds bounds;
  bounds.outbox_queued = 20;
  EXPECT_EQ(collect::Trouble(metrics, bounds, 1),
            "postgres: server away and 20 samples queued (bound 20)\n");
  EXPECT_EQ(sink.Close(), 20u) << "without a file, what waits in memory is lost at the end";
}

}  // namespace
}  // namespace ravodur
