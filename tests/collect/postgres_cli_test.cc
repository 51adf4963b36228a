// `ravodur collect` with PostgreSQL: two collectors sharing one
// configuration (shards 1/2 and 2/2) poll each PLC once into one database,
// and a connection the server refuses stops the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "collect/shard.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/postgres_server.h"
#include "tests/collect/running_collector.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

// Runs the real collector binary against a PostgreSQL server started for the test and six
// simulated PLCs, each polled every 50 ms for two words at D0. The first test starts two
// collectors on one configuration as shards 1/2 and 2/2, each also writing its own SQLite file. It
// then checks that the shards split the PLCs without overlap, that the server holds exactly the
// union of both files, and that each PLC's tags name their shard. The second test checks that a
// database the server refuses ends the run with status 2, and that the password never reaches
// stderr.
const std::string kProgram = RAVODUR_CLI_PATH;

// "time plc tag value quality" of each row; value as n<number>, t<text>
// or -.
std::string Row(const std::string& time, const std::string& plc, const std::string& tag,
                const std::optional<double>& number, const std::optional<std::string>& text,
                const std::string& quality) {
  // Stays "-" when the value is neither a number nor text, so an empty value still prints as one
  // field.
  char v[64] = "-";
  // %.17g keeps every digit of a double, so the same value read from SQLite and parsed from
  // PostgreSQL's text prints alike; 100 becomes "n100".
  if (number) std::snprintf(v, sizeof(v), "n%.17g", *number);
  return time + " " + plc + " " + tag + " " + (text ? "t" + *text : std::string(v)) + " " + quality;
}

std::vector<std::string> SqliteRows(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, after the collectors have stopped, so the test never writes to a collector's
  // file.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT time, plc, tag, value, quality FROM samples", -1, &st, nullptr);
  auto text = [&](int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::optional<double> number;
    std::optional<std::string> t;
    // Integer and float columns both become doubles, so one value compares the same whatever
    // storage type SQLite chose.
    if (sqlite3_column_type(st, 3) == SQLITE_FLOAT || sqlite3_column_type(st, 3) == SQLITE_INTEGER)
      number = sqlite3_column_double(st, 3);
    else if (sqlite3_column_type(st, 3) == SQLITE_TEXT)
      t = text(3);
    out.push_back(Row(text(0), text(1), text(2), number, t, text(4)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Takes the second space-separated field of each row, e.g. "press3" from "1700 press3 w n100 q".
std::set<std::string> Plcs(const std::vector<std::string>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows)
    out.insert(r.substr(r.find(' ') + 1, r.find(' ', r.find(' ') + 1) - r.find(' ') - 1));
  return out;
}

class PostgresCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty reason means PostgreSQL is available; otherwise the whole fixture is skipped with
    // that reason.
    if (!testing::NoPostgres().empty()) GTEST_SKIP() << testing::NoPostgres();
    server_ = std::make_unique<testing::PostgresServer>();
    db_ = server_->Database("plant");
    auto o = testing::OnAnyPort();
    o.plcs = 6;
    plcs_ = testing::StartSimulator(o);
    for (int i = 0; i < 6; ++i) {
      // Each PLC is seeded with its own word, so rows from different PLCs differ in value as well
      // as in name.
      plcs_->SetWord("D", 0, static_cast<uint16_t>(100 + i), i);
      config_ += testing::PlcToml("press" + std::to_string(i), plcs_->port(i, 0),
                                  "frame = \"1E\"\n[[plc.group]]\ninterval_ms = 50\n"
                                  "tags = [{ name = \"w\", address = \"D0\", count = 2 }]\n");
    }
  }
  std::string Write(const std::string& toml) {
    const std::string path = dir_ / "plant.toml";
    std::ofstream(path) << toml;
    return path;
  }

  std::unique_ptr<testing::PostgresServer> server_;
  std::string db_;
  std::unique_ptr<sim::Simulator> plcs_;
  std::string config_;
  testing::ScratchDir dir_;
};

TEST_F(PostgresCli, TwoShardsOfOneConfigurationPollEachPlcOnce) {
  const std::string path =
      Write(config_ + "[postgres]\nconnection = \"" + server_->Connection(db_) + "\"\n");
  std::vector<std::unique_ptr<testing::RunningCollector>> collectors;
  for (const char* k : {"1", "2"})
    collectors.push_back(std::make_unique<testing::RunningCollector>(
        kProgram,
        std::vector<std::string>{"collect", path, "--shard", std::string(k) + "/2", "--db",
                                 dir_ / (std::string(k) + ".sqlite")},
        dir_ / (std::string(k) + ".err")));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        try {
          // Query throws until a collector has created the tables, which counts as not done yet.
          return server_->Query("SELECT count(DISTINCT plc) FROM samples", db_)[0][0] == "6";
        } catch (const std::runtime_error&) {
          return false;  // no tables yet
        }
      },
      std::chrono::seconds(60)));
  // Status 0 after SIGTERM means each collector stopped cleanly, which also closes its SQLite file
  // before it is read.
  for (auto& c : collectors) EXPECT_EQ(c->Signal(SIGTERM), 0);
  const auto one = SqliteRows(dir_ / "1.sqlite"), two = SqliteRows(dir_ / "2.sqlite");
  // Each PLC in one collector's file, none in both.
  std::set<std::string> both;
  for (const auto& p : Plcs(one))
    if (Plcs(two).count(p)) both.insert(p);
  EXPECT_TRUE(both.empty());
  EXPECT_EQ(Plcs(one).size() + Plcs(two).size(), 6u);
  // The database holds exactly what the two recorded.
  std::vector<std::string> recorded = one;
  recorded.insert(recorded.end(), two.begin(), two.end());
  std::sort(recorded.begin(), recorded.end());
  std::vector<std::string> central;
  // The time is turned into whole microseconds since the epoch so it compares as text with the
  // local file's time column; each value is parsed as a number.
  for (const auto& r : server_->Query(
           "SELECT (extract(epoch FROM time) * 1000000)::bigint, plc, tag, value, quality "
           "FROM samples",
           db_))
    central.push_back(
        Row(r[0], r[1], r[2], std::strtod(r[3].c_str(), nullptr), std::nullopt, r[4]));
  std::sort(central.begin(), central.end());
  EXPECT_EQ(central, recorded);
  // Each collector names itself on its PLCs' tags.
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
  // truncated.
  gethostname(host, sizeof(host) - 1);
  for (const auto& r : server_->Query("SELECT DISTINCT plc, collector FROM tags", db_))
    EXPECT_EQ(r[1],
              std::string(host) + "-shard-" + std::to_string(collect::ShardOf(r[0], 2)) + "-of-2")
        << r[0];
}

TEST_F(PostgresCli, AConnectionTheServerRefusesStopsTheStart) {
  const std::string path = Write(config_);
  const auto r = testing::RunProgram(kProgram,
                                     {"collect", path, "--no-db", "--seconds", "5", "--postgres",
                                      server_->Connection(db_) + " dbname=no_such_db"},
                                     {"PGPASSWORD=s3cret"});
  EXPECT_EQ(r.status, 2);
  // The server's message appears in stderr with its quotes escaped.
  EXPECT_NE(r.err.find("database \\\"no_such_db\\\" does not exist"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("start:"), std::string::npos) << r.err;
  // The password is given only through PGPASSWORD, so it must not appear in any error text.
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ravodur
