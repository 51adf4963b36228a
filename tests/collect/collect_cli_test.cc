// 'ravodur collect' as a user runs it: configuration problems before
// anything is sent, a stop by signal that commits everything, a kill -9
// that leaves a database which opens and holds every committed batch, and
// MQTT messages that cannot be kept counted when the run ends.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/running_collector.h"
#include "tests/collect/secure_broker.h"
#include "tests/collect/small_filesystem.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

// The command-line program's path, fixed when the tests are built.
const std::string kProgram = RAVODUR_CLI_PATH;

// Runs sql on the file, giving the first column of the first row, or
// nullopt when the file or table is not there yet.
std::optional<std::string> Query(const std::string& path, const std::string& sql) {
  // SQLITE_OPEN_READWRITE without SQLITE_OPEN_CREATE fails on a missing file, so a query never
  // makes the database that some tests check is absent.
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // Waits up to 5 s while a running collector holds the file locked, rather than failing at
    // once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* v = sqlite3_column_text(st, 0);
      // A NULL column reads as the text "NULL", so a caller can tell it from no row at all.
      out = v ? reinterpret_cast<const char*>(v) : "NULL";
    }
    sqlite3_finalize(st);
  }
  // The handle is closed even when the open failed, as SQLite asks, and sqlite3_close accepts a
  // null one.
  sqlite3_close(db);
  return out;
}

long Count(const std::string& path) {
  const auto n = Query(path, "SELECT count(*) FROM samples");
  // -1 stands for no answer, as before the collector has made its table.
  return n ? std::stol(*n) : -1;
}

// A running 'ravodur collect', its standard error in a file.
class Collecting : public testing::RunningCollector {
 public:
  // Fixes the program's path, so a test gives only the arguments and the file for standard error.
  Collecting(std::vector<std::string> args, const std::string& err)
      : RunningCollector(kProgram, std::move(args), err) {}
};

// Twenty simulated 3E PLCs, named p0..p19 in the configuration, each reading four words from D0
// every 10 ms: 80 values a round.
class CollectCli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = testing::OnAnyPort();
    o.frame = sim::Frame::k3E;
    o.plcs = 20;
    // The tests compare plcs_->requests() with zero or with an earlier count to show that nothing
    // was polled.
    plcs_ = testing::StartSimulator(o);
    std::string toml;
    for (int i = 0; i < plcs_->plcs(); ++i)
      toml += testing::PlcToml("p" + std::to_string(i), plcs_->port(i, 0)) +
              "[[plc.group]]\ninterval_ms = 10\n"
              "tags = [{ name = \"w\", address = \"D0\", count = 4 }]\n";
    // One configuration file for every test. Tests that need another overwrite it or append to it.
    std::ofstream(config_) << toml;
  }

  // Declared first: members are made in declaration order, and config_ and db_ are built from
  // dir_.
  testing::ScratchDir dir_;
  std::string config_ = dir_ / "plant.toml";
  std::string db_ = dir_ / "plant.sqlite";
  std::unique_ptr<sim::Simulator> plcs_;
};

TEST_F(CollectCli, ABadConfigurationIsListedAndNothingIsSent) {
  std::ofstream(config_) << "[[plc]]\nname = \"a\"\nport = " << plcs_->port()
                         << "\nspeed = 3\n[[plc.group]]\n"
                            "tags = [{ name = \"w\", address = \"D1F\" }]\n";
  const auto r = testing::RunProgram(kProgram, {"collect", config_, "--db", db_});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(config_ + ":4: plc[0].speed: unknown key"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(config_ + ":6: plc[0].group[0].tags[0].address: D1F"), std::string::npos)
      << r.err;
  // Status 2 with no request and no database file: the configuration is checked before anything
  // else happens.
  EXPECT_EQ(plcs_->requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(CollectCli, ABadBrokerAddressIsRefusedBeforeAnyFileIsMade) {
  // Each address breaks the HOST[:PORT] form another way: port 0, text after the bracket, an empty
  // port, an empty host, and a port past 65535.
  for (const char* broker : {"localhost:0", "[::1]x", "[::1]:", ":1883", "h:70000"}) {
    const auto r =
        testing::RunProgram(kProgram, {"collect", config_, "--db", db_, "--mqtt", broker});
    EXPECT_EQ(r.status, 2) << broker;
    EXPECT_NE(r.err.find("--mqtt HOST[:PORT]"), std::string::npos) << r.err;
  }
  EXPECT_EQ(plcs_->requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(CollectCli, StdoutCarriesSamplesAsJsonLines) {
  // No database, and two seconds of samples on standard output, one JSON object a line.
  const auto r = testing::RunProgram(
      kProgram, {"collect", config_, "--no-db", "--stdout", "jsonl", "--seconds", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t n = 0;
  // The regex allows only the value 0, since D0 is never set here, and only the tags w[0] to w[3].
  for (; std::getline(lines, line); ++n)
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\{"time":"[0-9T:.-]+Z","plc":"p\d+","tag":"w\[[0-3]\]",)"
                         R"("value":0,"quality":"good"\})")))
        << line;
  // At least one round of all 20 PLCs and 4 words.
  EXPECT_GE(n, 20u * 4);
  // The summary's sample count must equal the lines printed, so no sample was left out of the
  // output.
  EXPECT_NE(r.err.find("info: stop: samples=" + std::to_string(n) + " "), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(CollectCli, SigtermCommitsEverySample) {
  const std::string err = dir_ / "err";
  Collecting run({"collect", config_, "--db", db_}, err);
  // Waits until a first commit is visible from outside the process.
  ASSERT_TRUE(testing::WaitFor([&] { return Count(db_) > 0; }));
  EXPECT_EQ(run.Signal(SIGTERM), 0);
  // Everything the loop made is in the file, every one good.
  std::stringstream said;
  said << std::ifstream(err).rdbuf();
  // The summary's count is compared with the rows in the file, so every sample the run made was
  // committed before it exited.
  EXPECT_NE(said.str().find("info: stop: samples=" + std::to_string(Count(db_)) + " "),
            std::string::npos)
      << said.str();
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM samples WHERE quality != 'good'"), "0");
  // Rows came from all 20 PLCs.
  EXPECT_EQ(Query(db_, "SELECT count(DISTINCT plc) FROM samples"), "20");
}

TEST_F(CollectCli, KillNineLeavesEveryCommittedBatchReadable) {
  Collecting run({"collect", config_, "--db", db_}, dir_ / "err");
  // Two commits seen from outside (a batch is committed each second).
  long committed = 0;
  // committed keeps the last count read, so it holds the second commit's count when the second
  // wait ends.
  ASSERT_TRUE(testing::WaitFor([&] { return (committed = Count(db_)) > 0; }));
  const long first = committed;
  ASSERT_TRUE(testing::WaitFor([&] { return (committed = Count(db_)) > first; }));
  // The helper reports death by SIGKILL as 128 plus the signal's number.
  EXPECT_EQ(run.Signal(SIGKILL), 128 + SIGKILL);
  // integrity_check answers with the single row "ok" for an undamaged file.
  EXPECT_EQ(Query(db_, "PRAGMA integrity_check"), "ok");
  // At least what was seen committed, since another commit may land between the last read and the
  // kill.
  EXPECT_GE(Count(db_), committed);
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM samples WHERE quality != 'good'"), "0");
}

TEST_F(CollectCli, RetentionDeletesOldSamplesOfAFileOfTheLayoutBefore) {
  // A file of the previous version, with a sample from 1970 and one from now.
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &old), SQLITE_OK);
  // Sample times are microseconds since 1970 in UTC. The other sample, at 5, is far older than the
  // one-day retention.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // The older layout's two tables, tags and sample_rows, are made by hand before the collector
  // ever sees the file.
  ASSERT_EQ(sqlite3_exec(old,
                         ("CREATE TABLE tags (id INTEGER PRIMARY KEY, plc TEXT NOT NULL, tag TEXT "
                          "NOT NULL, UNIQUE (plc, tag));"
                          "CREATE TABLE sample_rows (time INTEGER NOT NULL, tag_id INTEGER NOT "
                          "NULL REFERENCES tags (id), value, quality TEXT NOT NULL);"
                          "INSERT INTO tags VALUES (1, 'p0', 'w[0]');"
                          "INSERT INTO sample_rows VALUES (5, 1, 7, 'good');"
                          "INSERT INTO sample_rows VALUES (" +
                          now + ", 1, 8, 'good');")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);
  std::stringstream toml;
  // retention goes at the top, since in TOML a key after a [[plc]] header would belong to that
  // table.
  toml << "retention = \"1d\"\n" << std::ifstream(config_).rdbuf();
  std::ofstream(config_) << toml.str();
  const auto r = testing::RunProgram(kProgram, {"collect", config_, "--db", db_, "--seconds", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The old sample is gone from sample_rows, which still exists: on a missing table Query would
  // give nullopt, not "0".
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM sample_rows WHERE time < 1000"), "0");
  // The recent sample is kept and can be seen through samples.
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM samples WHERE time = " + now), "1");
  // More than one round's 80 rows, so the run also added its own samples to the same file.
  EXPECT_GT(Count(db_), 20 * 4);
}

TEST_F(CollectCli, ASecondCollectorOnTheSameFileIsRefusedUntilTheFirstEnds) {
  auto first = std::make_unique<Collecting>(
      std::vector<std::string>{"collect", config_, "--db", db_}, dir_ / "err");
  ASSERT_TRUE(testing::WaitFor([&] { return Count(db_) > 0; }));
  const auto refused =
      testing::RunProgram(kProgram, {"collect", config_, "--db", db_, "--seconds", "2"});
  // Status 2, and the message names the first collector's pid and the path as given.
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("another collector (pid " + std::to_string(first->pid()) +
                             ") is writing to " + db_),
            std::string::npos)
      << refused.err;
  // No start line, so the refusal comes before the collector starts.
  EXPECT_EQ(refused.err.find("info: start:"), std::string::npos) << refused.err;
  // The lock is the file's, whatever the name it is reached by.
  std::filesystem::create_hard_link(db_, dir_ / "hard.sqlite");
  std::filesystem::create_symlink(db_, dir_ / "soft.sqlite");
  for (const std::string name : {"hard.sqlite", "soft.sqlite"}) {
    const auto r =
        testing::RunProgram(kProgram, {"collect", config_, "--db", dir_ / name, "--seconds", "2"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find("another collector (pid " + std::to_string(first->pid()) +
                         ") is writing to " + dir_ / name),
              std::string::npos)
        << name << ": " << r.err;
  }
  // Another file beside it is free.
  const auto other = testing::RunProgram(
      kProgram, {"collect", config_, "--db", dir_ / "other.sqlite", "--seconds", "1"});
  EXPECT_EQ(other.status, 0) << other.err;
  // The kernel drops the lock of a killed process: no stale lock to clear.
  EXPECT_EQ(first->Signal(SIGKILL), 128 + SIGKILL);
  const long before = Count(db_);
  const auto next =
      testing::RunProgram(kProgram, {"collect", config_, "--db", db_, "--seconds", "2"});
  EXPECT_EQ(next.status, 0) << next.err;
  // The rows grow past the count the killed run left, so the new run took the lock and wrote.
  EXPECT_GT(Count(db_), before);
}

TEST_F(CollectCli, AKilledCollectorIsReportedOfflineByTheBrokersLastWill) {
  testing::Broker broker(dir_ / "");
  // The subscriber is subscribed before the collector starts, so it sees the first status
  // messages.
  testing::Subscriber subscriber(broker.port(), "watcher");
  ASSERT_TRUE(testing::WaitFor([&] { return subscriber.subscriptions > 0; }));
  Collecting run(
      {"collect", config_, "--no-db", "--mqtt", "127.0.0.1:" + std::to_string(broker.port())},
      dir_ / "err");
  // p19 is the last of the 20 PLCs. Once its tag is published, the status topics are checked.
  ASSERT_TRUE(testing::WaitFor([&] { return !subscriber.On("ravodur/p19/w").empty(); }));
  ASSERT_FALSE(subscriber.On("ravodur/status").empty());
  EXPECT_EQ(subscriber.On("ravodur/status").back().payload, "online");
  EXPECT_EQ(subscriber.On("ravodur/p0/status").at(0).payload, "online");
  // SIGKILL gives the collector no chance to publish anything itself, so the second message on
  // ravodur/status must come from the broker.
  run.Signal(SIGKILL);
  ASSERT_TRUE(testing::WaitFor([&] { return subscriber.On("ravodur/status").size() >= 2; }));
  EXPECT_EQ(subscriber.On("ravodur/status").back().payload, "offline");
}

// A broker that refuses the login: said at once on standard error, by
// reason and once, with the password nowhere; every message waits in the
// database for the next run, and none is lost.
TEST_F(CollectCli, ARefusedLoginIsSaidAtOnceAndItsMessagesWait) {
  const testing::SecureFiles files = testing::MakeSecureFiles(dir_);
  // A TLS broker that takes only a known login. The appended [mqtt] table takes its password from
  // PLANT_MQTT_PASSWORD.
  testing::Broker broker(dir_ / "", testing::SecureSettings(files));
  std::ofstream(config_, std::ios::app)
      << "[mqtt]\nbroker = \"mqtts://127.0.0.1:" << broker.port() << "\"\nusername = \""
      << testing::kMqttUser << "\"\npassword_env = \"PLANT_MQTT_PASSWORD\"\nca_file = \"ca.pem\"\n";
  // A password the broker refuses. The test then checks that it appears nowhere on standard error.
  const std::string wrong = "wrong-pass-7731";
  const auto r = testing::RunProgram(kProgram, {"collect", config_, "--db", db_, "--seconds", "2"},
                                     {"PLANT_MQTT_PASSWORD=" + wrong});
  // A refused login does not fail the run: status 0, and the messages go to the database's outbox.
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string said =
      "ravodur collect: error: mqtt connection failed: reason=\"the broker refused the login: not "
      "authorised\"\n";
  const size_t at = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  // A second search from one past the first match finds nothing, so the error is said once.
  EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said more than once:\n" << r.err;
  // Before the run's end, not found only in its summary.
  EXPECT_LT(at, r.err.find("info: stop: samples=")) << r.err;
  EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  std::smatch waiting;
  ASSERT_TRUE(std::regex_search(r.err, waiting, std::regex(R"(mqtt messages kept: count=(\d+) )")))
      << r.err;
  // The count said on standard error equals the outbox rows, and there is at least one.
  EXPECT_EQ(Query(db_, "SELECT count(*) FROM mqtt_outbox"), waiting[1].str());
  EXPECT_GT(std::stol(waiting[1]), 0);
}

// Every row of a query's first two columns, joined by '|'.
std::set<std::string> Pairs(const std::string& path, const std::string& sql) {
  // Opened read-only, with the same 5 s wait as Query. The set drops rows that repeat.
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.insert(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Microseconds since 1970 in UTC, the unit the samples' time column holds, as in the retention
// test.
int64_t UtcMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The broker is stopped (by its process id) and the collector killed -9
// well into the outage: every message of a sample made more than a second
// after the broker went (3 s here, for a loaded machine) is in the
// database's outbox, up to the newest there; memory alone held no more.
TEST_F(CollectCli, AKillDuringABrokerOutageLosesAtMostItsFirstSecond) {
  testing::Broker broker(dir_ / "");
  testing::Subscriber subscriber(broker.port(), "watcher");
  ASSERT_TRUE(testing::WaitFor([&] { return subscriber.subscriptions > 0; }));
  Collecting run(
      {"collect", config_, "--db", db_, "--mqtt", "127.0.0.1:" + std::to_string(broker.port())},
      dir_ / "err");
  ASSERT_TRUE(testing::WaitFor([&] { return !subscriber.On("ravodur/p19/w").empty(); }));
  // The outage starts here. Samples after this no longer reach the broker.
  broker.Stop();
  // bound is in the samples' microseconds, so 3'000'000 is the 3 s margin past the stop.
  const int64_t bound = UtcMicrosNow() + 3'000'000;
  const std::string later =
      "SELECT plc, time FROM samples WHERE tag = 'w[0]' AND time > " + std::to_string(bound);
  // More than 100 later samples of w[0] from the 20 PLCs, about five rounds, before the kill. On
  // failure the collector's standard error is printed.
  ASSERT_TRUE(testing::WaitFor([&] { return Pairs(db_, later).size() > 100; }))
      << std::ifstream(dir_ / "err").rdbuf();
  EXPECT_EQ(run.Signal(SIGKILL), 128 + SIGKILL);
  // The outbox's messages as PLC|time.
  std::set<std::string> kept;
  std::string newest;
  // A payload begins with time and then plc. The two captures build the same PLC|time key the
  // samples are turned into below.
  const std::regex message(R"re(^\{"time":"([^"]+)","plc":"([^"]+)")re");
  for (const std::string& row : Pairs(db_, "SELECT topic, payload FROM mqtt_outbox")) {
    std::smatch m;
    // Pairs joins topic and payload with '|', so the payload is everything after the first '|'.
    const std::string payload = row.substr(row.find('|') + 1);
    if (!std::regex_search(payload, m, message)) continue;
    kept.insert(m[2].str() + "|" + m[1].str());
    newest = std::max(newest, m[1].str());
  }
  ASSERT_FALSE(kept.empty());
  size_t checked = 0;
  for (const std::string& sample : Pairs(db_, later)) {
    const std::string plc = sample.substr(0, sample.find('|'));
    // The row's microseconds are formatted as the payload's time text, so the two keys can match.
    const std::string time = collect::FormatTime(std::stoll(sample.substr(plc.size() + 1)));
    // newest is the greatest time text in the outbox. A sample later than it may not have reached
    // the outbox before the kill, so it is not checked.
    if (time > newest) continue;
    ++checked;
    EXPECT_TRUE(kept.count(plc + "|" + time)) << plc << " at " << time;
  }
  // More than 50 samples were checked, so the comparison covered real rows.
  EXPECT_GT(checked, 50u);
}

// --mqtt HOST:PORT moves an mqtts:// broker of the file, it does not drop
// its TLS; a login over plain MQTT is refused unless the file allows it.
TEST_F(CollectCli, TheMqttOptionKeepsTheFilesTlsAndNoLoginGoesInClear) {
  const testing::SecureFiles files = testing::MakeSecureFiles(dir_);
  testing::Broker broker(dir_ / "", testing::SecureSettings(files));
  // The file points at port 1, where no broker runs, so reaching the real one shows that --mqtt
  // moved it and kept mqtts.
  std::ofstream(config_, std::ios::app)
      << "[mqtt]\nbroker = \"mqtts://127.0.0.1:1\"\nusername = \"" << testing::kMqttUser
      << "\"\npassword_env = \"PLANT_MQTT_PASSWORD\"\nca_file = \"ca.pem\"\n";
  const std::string env = "PLANT_MQTT_PASSWORD=" + std::string(testing::kMqttPassword);
  const std::string at = "127.0.0.1:" + std::to_string(broker.port());
  auto r = testing::RunProgram(
      kProgram, {"collect", config_, "--no-db", "--mqtt", at, "--seconds", "1"}, {env});
  EXPECT_EQ(r.status, 0) << r.err;
  // The connection must name the address given on the command line, and no failure may be said.
  EXPECT_NE(r.err.find("mqtt broker connected: broker=" + at), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("mqtt connection failed"), std::string::npos) << r.err;
  // Asked for in clear: refused before anything is polled.
  const uint64_t polled = plcs_->requests();
  r = testing::RunProgram(
      kProgram, {"collect", config_, "--no-db", "--mqtt", "mqtt://" + at, "--seconds", "1"}, {env});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(": mqtt.username: a login to mqtt://" + at + " (no TLS) would go in clear"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(plcs_->requests(), polled);
}

// The collector's own status topic fits MQTT's length field too.
TEST_F(CollectCli, ANameTooLongForAnMqttTopicIsRefused) {
  // The topic is "ravodur/collector/" (18 bytes), the 65520-byte name and "/status" (7 bytes):
  // 65545 in all, past the 65535 that MQTT's 16-bit length field holds.
  const auto r =
      testing::RunProgram(kProgram, {"collect", config_, "--no-db", "--mqtt", "127.0.0.1:1",
                                     "--name", std::string(65520, 'n'), "--seconds", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(config_ +
                       ": --name makes the MQTT topic ravodur/collector/NAME/status 65545 bytes "
                       "long, past 65535"),
            std::string::npos)
      << r.err.substr(0, 300);
  EXPECT_EQ(plcs_->requests(), 0u);
}

// A password file others may read is refused before anything is polled or
// made, as ssh refuses such a key.
// What the start would refuse, --check refuses too, with the file and line
// of the key; and the start refuses it before it makes any file.
struct StartCheckCase {
  // A configuration problem that both --check and a real start must refuse with the same message.
  const char* name;
  const char* toml;  // added to the configuration, beside a few files
  int line;          // of the key said, in the text added; 0: no line
  const char* said;  // after "CONFIG:LINE: "; $ stands for the scratch folder
};

// Lets googletest print a case by its name.
void PrintTo(const StartCheckCase& c, std::ostream* os) {
  *os << c.name;
}

// The same fixture with its twenty PLCs, with one case as the parameter.
class CollectStartChecks : public CollectCli,
                           public ::testing::WithParamInterface<StartCheckCase> {};

TEST_P(CollectStartChecks, AreMadeByCheckAndBeforeAnyFile) {
  const StartCheckCase& c = GetParam();
  // Every secret file holds the same text, so one search for it shows that none is ever printed.
  auto secret = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir_ / name) << "hunter2\n";
    chmod((dir_ / name).c_str(), mode);
  };
  // 0640 and 0644 let others read the file, while 0600 keeps it to its owner.
  secret("open.pass", 0640);
  secret("own.pass", 0600);
  secret("open.key", 0644);
  secret("own.key", 0600);
  // The CA file here only needs to be present, with placeholder content.
  std::ofstream(dir_ / "ca.pem") << "-\n";
  // A FIFO is not a regular file. It is the case refused as "is not a file".
  ASSERT_EQ(mkfifo((dir_ / "fifo.pass").c_str(), 0600), 0);
  std::ifstream in(config_);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The base configuration's line count. A case's line is counted within its own text, so the two
  // are added.
  const auto lines = std::count(before.begin(), before.end(), '\n');
  std::ofstream(config_, std::ios::app) << c.toml;
  std::string said = c.said;
  // Each $ becomes the scratch folder with its trailing separator.
  for (size_t at; (at = said.find('$')) != std::string::npos;) said.replace(at, 1, dir_ / "");
  // A case's line of 0 leaves the ":LINE" part out.
  said = config_ + (c.line ? ":" + std::to_string(lines + c.line) : "") + ": " + said;
  // The same refusal is expected from --check and from a start.
  for (const bool check : {true, false}) {
    std::vector<std::string> args{"collect", config_, "--db", db_, "--seconds", "1"};
    if (check) args.push_back("--check");
    const auto r = testing::RunProgram(kProgram, args);
    EXPECT_EQ(r.status, 2) << (check ? "--check" : "start");
    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
  // After both runs nothing was polled, and neither the database nor its .lock file was made.
  EXPECT_EQ(plcs_->requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_FALSE(std::filesystem::exists(db_ + ".lock"));
}

// Lines count from a case's first line: in the first case [mqtt] is 1 and password_file is 4.
// login_without_tls lets a login to a plain broker pass, so the check reaches the password file.
// The PLC case follows the fixture's 20 PLCs, which makes it plc[20]. The connection-string cases
// must refuse the password without echoing it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectStartChecks,
    ::testing::Values(
        StartCheckCase{"MqttPasswordFileOpenToItsGroup",
                       "[mqtt]\nbroker = \"127.0.0.1:1\"\nusername = \"u\"\n"
                       "password_file = \"open.pass\"\nlogin_without_tls = true\n",
                       4,
                       "mqtt.password_file: $open.pass is open to others (mode 0640): it must be "
                       "its owner's alone (chmod 600 $open.pass)"},
        StartCheckCase{"MqttPasswordFileMissing",
                       "[mqtt]\nbroker = \"127.0.0.1:1\"\nusername = \"u\"\n"
                       "password_file = \"none.pass\"\nlogin_without_tls = true\n",
                       4, "mqtt.password_file: $none.pass cannot be read: No such file"},
        StartCheckCase{"MqttPasswordFileAFifo",
                       "[mqtt]\nbroker = \"127.0.0.1:1\"\nusername = \"u\"\n"
                       "password_file = \"fifo.pass\"\nlogin_without_tls = true\n",
                       4, "mqtt.password_file: $fifo.pass is not a file"},
        StartCheckCase{"MqttPasswordVariableMissing",
                       "[mqtt]\nbroker = \"127.0.0.1:1\"\nusername = \"u\"\n"
                       "password_env = \"RAVODUR_NO_SUCH_VARIABLE\"\nlogin_without_tls = true\n",
                       4, "mqtt.password_env: the environment has no RAVODUR_NO_SUCH_VARIABLE"},
        StartCheckCase{"MqttCaFileMissing",
                       "[mqtt]\nbroker = \"mqtts://127.0.0.1:1\"\nca_file = \"none.pem\"\n", 3,
                       "mqtt.ca_file: $none.pem cannot be read: No such file"},
        // A client's key follows the rule of a password file.
        StartCheckCase{"MqttKeyFileOpenToOthers",
                       "[mqtt]\nbroker = \"mqtts://127.0.0.1:1\"\nca_file = \"ca.pem\"\n"
                       "cert_file = \"ca.pem\"\nkey_file = \"open.key\"\n",
                       5,
                       "mqtt.key_file: $open.key is open to others (mode 0644): it must be its "
                       "owner's alone (chmod 600 $open.key)"},
        StartCheckCase{"PlcPasswordFileAFifo",
                       "[[plc]]\nname = \"x\"\nframe = \"4E\"\npassword_file = \"fifo.pass\"\n"
                       "[[plc.group]]\ntags = [{ name = \"w\", address = \"D0\" }]\n",
                       4, "plc[20].password_file: $fifo.pass is not a file"}
#ifdef RAVODUR_HAVE_POSTGRES
        ,
        StartCheckCase{"PostgresConnectionWithAPassword",
                       "[postgres]\nconnection = \"host=127.0.0.1 password=hunter2\"\n", 2,
                       "postgres.connection: the connection string holds a password"},
        StartCheckCase{"PostgresConnectionUnreadable",
                       "[postgres]\nconnection = \"host=127.0.0.1 nonsense\"\n", 2,
                       "postgres.connection: the connection string cannot be read"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

// With the broker away every sample waits for it; those that cannot be kept
// for the next run are counted by cause on standard error, and the exit
// status says so.
struct LostCase {
  const char* name;
  // True: the database lies on a small filesystem that fills. False: the run has no database.
  bool full_disk;  // else no database
  // The exit status expected.
  int status;
  // The cause text the lost-messages line must end with.
  const char* why;
};

// Lets googletest print a case by its name.
void PrintTo(const LostCase& c, std::ostream* os) {
  *os << c.name;
}

class CollectLostMessages : public CollectCli, public ::testing::WithParamInterface<LostCase> {};

// The configuration is rewritten with four single-word tags for each PLC: 80 messages a round.
TEST_P(CollectLostMessages, AreCountedByCause) {
  const LostCase& c = GetParam();
  // One message a sample (no arrays): far more to keep than the rows of the
  // batch whose commit found the disk full.
  std::string toml;
  for (int i = 0; i < plcs_->plcs(); ++i)
    toml += testing::PlcToml("p" + std::to_string(i), plcs_->port(i, 0)) +
            "[[plc.group]]\ninterval_ms = 10\n"
            "tags = [{ name = \"a\", address = \"D0\" }, { name = \"b\", address = \"D1\" },\n"
            "        { name = \"c\", address = \"D2\" }, { name = \"d\", address = \"D3\" }]\n";
  std::ofstream(config_) << toml;
  const std::string small = dir_ / "small";
  std::filesystem::create_directory(small);
  // Mounting a fixed-size tmpfs needs the right to mount. Without it the full-disk case is
  // skipped.
  if (c.full_disk && !testing::SmallFilesystemPossible(small))
    GTEST_SKIP() << "no tmpfs of a fixed size can be mounted here (needs root)";
  // A free loopback port with no broker on it, so every message must wait.
  const std::string broker = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  std::vector<std::string> args = {"collect", config_, "--mqtt", broker, "--seconds"};
  // The full-disk run has 30 s to fill its small filesystem. The other run lasts 1 s with no
  // database.
  if (c.full_disk)
    args.insert(args.end(), {"30", "--db", small + "/plant.sqlite"});
  else
    args.insert(args.end(), {"1", "--no-db"});
  // The last argument is a callable returning a bool. For the full-disk case it mounts 256 × 1024
  // = 262144 bytes on small. Otherwise it returns true.
  const auto r = testing::RunProgram(kProgram, args, {}, [&] {
    return !c.full_disk || testing::MountSmallFilesystem(small, 256 * 1024);
  });
  // 1 when messages were lost for lack of a database, 2 when the disk was full.
  EXPECT_EQ(r.status, c.status) << r.err;
  std::smatch collected, lost;
  ASSERT_TRUE(std::regex_search(r.err, collected, std::regex(R"(info: stop: samples=(\d+) )")))
      << r.err;
  ASSERT_TRUE(std::regex_search(
      r.err, lost,
      std::regex(std::string(R"(ravodur collect: error: mqtt messages lost: count=(\d+) cause=")") +
                 c.why + "\"\n")))
      << r.err;
  EXPECT_GT(std::stol(collected[1]), 0);
  // Each sample makes one message, and none is delivered or kept, so the lost count is at least
  // the samples collected.
  EXPECT_GE(std::stol(lost[1]), std::stol(collected[1])) << r.err;
}

// The empty prefix leaves the instances named by their case names alone.
INSTANTIATE_TEST_SUITE_P(
    , CollectLostMessages,
    ::testing::Values(LostCase{"NoDatabase", false, 1, "no database to keep them"},
                      LostCase{"FullDisk", true, 2,
                               "the outbox could not be written: database or disk is full"}),
    [](const auto& info) { return std::string(info.param.name); });

// A float's infinities and NaN are good values, each told apart in every
// output: the SQLite row, JSON Lines, the MQTT payload, and the command-line
// tool's --json and CSV log.
TEST(CollectNonFinite, InfinitiesAndNanStayApartInEveryOutput) {
  struct Case {
    const char* tag;
    uint16_t high;     // the float's high word (low word 0, first)
    const char* row;   // typeof(value), value and quality in SQLite
    const char* json;  // the value in JSON
    const char* csv;
  };
  // NaN goes into SQLite as NULL and the infinities as real values, each with quality good. JSON
  // gives each of the three as a quoted string.
  const Case cases[] = {
      {"pinf", 0x7F80, "real Inf good", "\"inf\"", "inf"},
      {"ninf", 0xFF80, "real -Inf good", "\"-inf\"", "-inf"},
      {"nan", 0x7FC0, "null NULL good", "\"nan\"", "nan"},
  };
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  std::string tags;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each float takes two words, so the three sit at D100, D102 and D104.
    const uint16_t address = static_cast<uint16_t>(100 + 2 * i);
    plc->SetWord("D", address, 0x0000);
    plc->SetWord("D", address + 1, cases[i].high);
    tags += std::string(i ? ", " : "") + "{ name = \"" + cases[i].tag + "\", address = \"D" +
            std::to_string(address) + "\", type = \"float\" }";
  }
  testing::ScratchDir dir;
  std::ofstream(dir / "plant.toml") << testing::PlcToml("p", plc->port())
                                    << "[[plc.group]]\ninterval_ms = 50\ntags = [" << tags << "]\n";
  testing::Broker broker(dir / "");
  testing::Subscriber subscriber(broker.port(), "watcher");
  ASSERT_TRUE(testing::WaitFor([&] { return subscriber.subscriptions > 0; }));
  const std::string db = dir / "plant.sqlite";
  // One run writes all three of the collector's outputs: the database, JSON Lines on standard
  // output, and MQTT.
  const auto collected = testing::RunProgram(
      kProgram, {"collect", dir / "plant.toml", "--db", db, "--stdout", "jsonl", "--mqtt",
                 "127.0.0.1:" + std::to_string(broker.port()), "--seconds", "1"});
  ASSERT_EQ(collected.status, 0) << collected.err;
  const std::string aim = "127.0.0.1:" + std::to_string(plc->port());
  // read and watch reach the same simulator directly, with --plc and the 3E frame.
  const auto read = testing::RunProgram(
      kProgram, {"read", "D100", "3", "--type", "float", "--json", "--frame", "3E", "--plc", aim});
  ASSERT_EQ(read.status, 0) << read.err;
  const std::string log = dir / "watch.csv";
  const auto watched =
      testing::RunProgram(kProgram, {"watch", "D100", "3", "--type", "float", "--count", "1",
                                     "--log", log, "--frame", "3E", "--plc", aim});
  ASSERT_EQ(watched.status, 0) << watched.err;
  std::stringstream logged;
  logged << std::ifstream(log).rdbuf();

  std::string values, row;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // typeof, the value (or NULL through coalesce) and the quality, joined by spaces into one text
    // to compare.
    EXPECT_EQ(Query(db, std::string("SELECT typeof(value) || ' ' || coalesce(value, 'NULL') || "
                                    "' ' || quality FROM samples WHERE tag = '") +
                            c.tag + "'"),
              c.row);
    // The same JSON fragment must appear both in standard output and in the MQTT payload.
    const std::string sample =
        std::string("\"tag\":\"") + c.tag + "\",\"value\":" + c.json + ",\"quality\":\"good\"}";
    EXPECT_NE(collected.out.find(sample), std::string::npos) << collected.out;
    ASSERT_TRUE(testing::WaitFor(
        [&] { return !subscriber.On("ravodur/p/" + std::string(c.tag)).empty(); }));
    const std::string payload = subscriber.On("ravodur/p/" + std::string(c.tag)).front().payload;
    EXPECT_NE(payload.find(sample), std::string::npos) << payload;
    // The values are gathered in the cases' order, from D100 up, the order read and watch give
    // them.
    values += (values.empty() ? "" : ", ") + std::string(c.json);
    row += std::string(",") + c.csv;
  }
  // The read's JSON array must hold the three values, separated by a comma and a space.
  EXPECT_NE(read.out.find("\"values\": [" + values + "]"), std::string::npos) << read.out;
  // The CSV line must hold ",1", then the three values and a trailing comma.
  EXPECT_NE(logged.str().find(",1" + row + ",\n"), std::string::npos) << logged.str();
}

TEST(CollectReadme, TheFiveLineConfigurationReadsTheSimulator) {
  std::stringstream readme;
  // The README is read from the source folder the build names.
  readme << std::ifstream(std::string(RAVODUR_SOURCE_DIR) + "/README.md").rdbuf();
  const std::string text = readme.str();
  const size_t section = text.find("## collect");
  ASSERT_NE(section, std::string::npos);
  // The block starts after the 8 characters of "```toml\n" and ends at the next fence.
  const size_t begin = text.find("```toml\n", section) + 8;
  std::string toml = text.substr(begin, text.find("```", begin) - begin);
  // Five newlines mean five lines in the block.
  EXPECT_EQ(std::count(toml.begin(), toml.end(), '\n'), 5) << toml;
  auto o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  plc->SetWord("D", 100, 42);
  // The example's port 5000 is replaced by the simulator's port. Everything else runs as written.
  toml =
      std::regex_replace(toml, std::regex("port = 5000"), "port = " + std::to_string(plc->port()));
  testing::ScratchDir dir;
  std::ofstream(dir / "sim.toml") << toml;
  const auto r = testing::RunProgram(
      kProgram, {"collect", dir / "sim.toml", "--no-db", "--stdout", "jsonl", "--seconds", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The example names the PLC sim, and its tag d100 reads D100, set to 42 above.
  EXPECT_NE(r.out.find("\"plc\":\"sim\",\"tag\":\"d100\",\"value\":42,\"quality\":\"good\""),
            std::string::npos)
      << r.out << r.err;
}

TEST(CollectReadme, TheMqttTableExampleIsValid) {
  std::stringstream readme;
  readme << std::ifstream(std::string(RAVODUR_SOURCE_DIR) + "/README.md").rdbuf();
  const std::string text = readme.str();
  // The [mqtt] table is searched for after the collect heading and runs to the next fence.
  const size_t begin = text.find("[mqtt]\n", text.find("## collect"));
  ASSERT_NE(begin, std::string::npos);
  // The example sits in a list item, indented.
  const std::string table = std::regex_replace(text.substr(begin, text.find("```", begin) - begin),
                                               std::regex("\n  "), "\n");
  testing::ScratchDir dir;
  // No simulator runs here: --check must pass without reaching the PLC.
  std::ofstream(dir / "plant.toml") << testing::PlcToml("p", 5000)
                                    << "[[plc.group]]\ntags = [{ name = \"a\", address = "
                                       "\"D0\" }]\n"
                                    << table;
  // --check checks what the table names: the files beside it, the key its
  // owner's alone, the password's variable.
  for (const char* name : {"plant-ca.pem", "collector.pem", "collector.key"}) {
    // Each file the table names is made 0600, so the key passes the owner-alone rule. The content
    // is only a placeholder.
    std::ofstream(dir / name) << "-\n";
    chmod((dir / name).c_str(), 0600);
  }
  // The variable the table names is set, to p.
  const auto r = testing::RunProgram(kProgram, {"collect", dir / "plant.toml", "--check"},
                                     {"RAVODUR_MQTT_PASSWORD=p"});
  EXPECT_EQ(r.status, 0) << table << r.err;
}

// The example unit gives the collector what it needs and nothing else:
// systemd's own rating of its exposure is 3.0 or lower (it was 7.2).
TEST(CollectUnit, TheExampleUnitIsHardened) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  // Skipped on a machine without systemd-analyze.
  if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << analyze;
  const std::string unit = std::string(RAVODUR_SOURCE_DIR) + "/examples/ravodur-collect.service";
  // --offline=yes rates the unit file alone, not a loaded service.
  const auto r = testing::RunProgram(analyze, {"security", "--offline=yes", "--no-pager", unit});
  std::smatch level;
  const std::string text = r.out + r.err;
  // The overall exposure figure is searched for in both output streams together.
  ASSERT_TRUE(
      std::regex_search(text, level, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << text;
  // 3.0 or lower passes.
  EXPECT_LE(std::stod(level[1].str()), 3.0) << text;
}

}  // namespace
}  // namespace ravodur
