// What the collector tells a service journal and a monitoring system: the
// log lines for PLCs going offline and online and their reasons, the JSON
// format and the level filter, a database writer held back, and /metrics
// and /healthz fetched over HTTP from the running program while a real
// broker comes and goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "collect/log.h"
#include "collect/metrics.h"
#include "collect/sqlite_sink.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/running_collector.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

using collect::Collector;
using collect::Log;
using collect::ParseConfig;
using testing::PlcToml;
using testing::RunUntil;

const std::string kProgram = RAVODUR_CLI_PATH;
const char kGroup[] =
    "[[plc.group]]\ninterval_ms = 20\ntags = [{ name = \"w\", address = \"D0\" }]\n";

// A simulator of the collector's default frame (3E); silent drops every
// request, and end_code (when not -1) answers every one with it.
std::unique_ptr<sim::Simulator> StartPlc(bool silent = false, uint16_t port = 0, int plcs = 1,
                                         int end_code = -1) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  o.port = port;
  o.plcs = plcs;
  o.end_code = end_code;
  if (silent) o.drop_rate = 1;
  return testing::StartSimulator(o);
}

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// The lines of text holding every one of parts.
std::vector<std::string> Lines(const std::string& text, std::initializer_list<std::string> parts) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

TEST(CollectLog, APlcGoingOfflineAndOnlineIsSaidWithItsReason) {
  auto plc = StartPlc();
  const uint16_t port = plc->port();
  auto quiet = StartPlc(true);
  auto refusing = StartPlc(false, 0, 1, 0xC059);
  // A port nobody listens on: the kernel answers the first request.
  const int closed_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const uint16_t closed_port = testing::BindLoopback(closed_fd);
  close(closed_fd);
  std::ostringstream said;
  Log log(said, Log::Format::kText, Log::Level::kInfo);
  Collector c(ParseConfig(PlcToml("a", port, "timeout_ms = 200\n") + kGroup +
                              PlcToml("quiet", quiet->port(), "timeout_ms = 200\n") + kGroup +
                              PlcToml("refusing", refusing->port()) + kGroup +
                              PlcToml("closed", closed_port) + kGroup,
                          "t.toml"));
  c.SetLog(&log);
  auto has = [&](std::initializer_list<std::string> parts, size_t n = 1) {
    return Lines(said.str(), parts).size() >= n;
  };
  ASSERT_TRUE(RunUntil(c, [&] { return has({"ravodur collect: info: plc online: plc=a "}); }))
      << said.str();
  // No answer at all: a time-out.
  ASSERT_TRUE(RunUntil(c, [&] {
    return has(
        {"ravodur collect: warning: plc offline: plc=quiet ", "reason=timeout", "timeout_ms=200"});
  })) << said.str();
  // A closed port: the kernel says so, a connection error.
  ASSERT_TRUE(RunUntil(c, [&] {
    return has({"ravodur collect: warning: plc offline: plc=closed ", "reason=connection",
                "error=\"Connection refused\""});
  })) << said.str();
  // A PLC that stops (with a request in flight or not) goes offline.
  plc->Stop();
  ASSERT_TRUE(RunUntil(c, [&] { return has({"ravodur collect: warning: plc offline: plc=a "}); }))
      << said.str();
  plc = StartPlc(false, port);
  ASSERT_TRUE(RunUntil(c, [&] {
    return has({"info: plc online: plc=a ", "offline_seconds="}, 2);
  })) << said.str();
  // Once per change, not once per failed read.
  EXPECT_EQ(Lines(said.str(), {"plc offline: plc=quiet "}).size(), 1u) << said.str();
  EXPECT_EQ(Lines(said.str(), {"plc offline: plc=a "}).size(), 1u) << said.str();
  EXPECT_EQ(Lines(said.str(), {"plc online: plc=quiet "}).size(), 0u) << said.str();
  // A PLC that answers with an end code is online, and its refusals are
  // said once a summary period, not once a read.
  EXPECT_EQ(Lines(said.str(), {"plc online: plc=refusing "}).size(), 1u) << said.str();
  EXPECT_EQ(Lines(said.str(), {"ravodur collect: warning: plc answers with errors: plc=refusing "
                               "reason=end_code end_code=0xC059"})
                .size(),
            1u)
      << said.str();
}

TEST(CollectHttp, ABadOrTakenAddressStopsTheRunBeforeAnyPoll) {
  auto plc = StartPlc();
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << PlcToml("a", plc->port()) << kGroup;
  for (const char* bad : {"9100", ":x", ":70000", "127.0.0.1:-1"}) {
    const auto r =
        testing::RunProgram(kProgram, {"collect", dir / "c.toml", "--no-db", "--http", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--http [ADDR]:PORT"), std::string::npos) << r.err;
  }
  // A port another program holds.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = testing::BindLoopback(taken);
  ASSERT_EQ(listen(taken, 1), 0);
  const auto r = testing::RunProgram(
      kProgram, {"collect", dir / "c.toml", "--no-db", "--http", ":" + std::to_string(port)});
  close(taken);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ravodur collect: error: http: error=\"http: cannot listen on 127.0.0.1:" +
                       std::to_string(port) + "\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(plc->requests(), 0u);
}

TEST(CollectLog, ASummaryCountsTheReadsSinceTheLastOne) {
  auto plc = StartPlc();
  std::ostringstream said;
  Log log(said, Log::Format::kText, Log::Level::kInfo);
  Collector c(ParseConfig(PlcToml("a", plc->port()) + kGroup, "t.toml"));
  testing::KeepingSink sink;
  c.AddSink(&sink);
  c.SetLog(&log, 0.5);
  ASSERT_TRUE(RunUntil(c, [&] { return Lines(said.str(), {"info: summary: "}).size() >= 2; }));
  std::smatch m;
  const std::string second = Lines(said.str(), {"info: summary: "})[1];
  ASSERT_TRUE(std::regex_search(second, m, std::regex(R"(reads=(\d+) failures=0 samples=(\d+))")))
      << second;
  EXPECT_GT(std::stol(m[1]), 0);
  // The second counts its own period only.
  EXPECT_LT(std::stoul(m[1]), c.stats().requests);
}

// A text field stays on its line and in its field whatever it holds: a
// server's message with tabs and line ends, a quote, a control byte.
TEST(CollectLog, ControlCharactersAreWrittenAsEscapes) {
  std::ostringstream said;
  Log log(said, Log::Format::kText, Log::Level::kInfo);
  log.Warning("postgres away",
              {{"reason", "could not connect\n\tIs the server running?\r\"x\"\\\x01\x7f"},
               {"plain", "a:b"}});
  EXPECT_EQ(said.str(),
            "ravodur collect: warning: postgres away: reason=\"could not connect\\n\\tIs the "
            "server running?\\r\\\"x\\\"\\\\\\x01\\x7F\" plain=a:b\n");
}

TEST(CollectHealth, ADatabaseWriterHeldBackIsReportedUntilItCatchesUp) {
  testing::ScratchDir dir;
  const std::string path = dir / "c.sqlite";
  collect::SqliteSink::Options o;
  o.batch_samples = 1;  // every sample a batch of its own
  collect::SqliteSink sink(path, o);
  // Another connection holds the write lock: the writer waits in its first
  // commit (for the busy time-out, 5 s) and the batches after it queue.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string plc = "a", tag = "w";
  collect::Metrics m;
  m.published_at = collect::SteadySeconds();
  m.sinks = {sink.Counters()};
  EXPECT_FALSE(collect::Trouble(m, {}, m.published_at));
  // Four batches: the writer holds one or none, the rest wait; a fifth
  // would hold the loop back.
  for (int i = 0; i < 4; ++i) {
    const collect::Sample sample{1, &plc, &tag, double(i), collect::Quality::kGood, &tag, 0, 1};
    sink.Write(std::span(&sample, 1));
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    m.sinks = {sink.Counters()};
    return collect::Trouble(m, {}, m.published_at).has_value();
  }));
  EXPECT_TRUE(std::regex_match(*collect::Trouble(m, {}, m.published_at),
                               std::regex("sqlite: the writer is [34] batches behind \\(the loop "
                                          "waits at 4\\)\n")))
      << *collect::Trouble(m, {}, m.published_at);
  EXPECT_EQ(m.sinks[0].queued, 4u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  sink.Flush();
  m.sinks = {sink.Counters()};
  EXPECT_FALSE(collect::Trouble(m, {}, m.published_at));
  EXPECT_EQ(m.sinks[0].written, 4u);
  // A loop that stopped publishing is unhealthy whatever its sinks say.
  EXPECT_EQ(collect::Trouble(m, {}, m.published_at + 11), "loop: no turn for 11 s\n");
}

// The events of a JSON log as "level event plc" lines; fails the test
// when a line is not one JSON object with time, level and event.
std::string JsonEvents(const std::string& path) {
  const auto r = testing::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\n"
       "for line in open(sys.argv[1]):\n"
       "    o = json.loads(line)\n"
       "    assert isinstance(o, dict) and o['time'].endswith('Z'), line\n"
       "    print(o['level'], o['event'], o.get('plc', '-'), o.get('reason', '-'))\n",
       path});
  EXPECT_EQ(r.status, 0) << r.err << ReadFile(path);
  return r.out;
}

struct LevelCase {
  const char* level;
  std::vector<std::string> present, absent;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << c.level;
}

class CollectLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CollectLogLevel, JsonLinesParseAndHoldTheLevelAndAbove) {
  const LevelCase& c = GetParam();
  auto plc = StartPlc();
  auto quiet = StartPlc(true);
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << PlcToml("a", plc->port()) << kGroup
                                << PlcToml("quiet", quiet->port(), "timeout_ms = 200\n") << kGroup;
  const auto r =
      testing::RunProgram(kProgram, {"collect", dir / "c.toml", "--no-db", "--seconds", "2",
                                     "--log-format", "json", "--log-level", c.level});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string err = dir / "err";
  std::ofstream(err) << r.err;
  const std::string events = JsonEvents(err);
  for (const auto& e : c.present)
    EXPECT_NE(events.find(e), std::string::npos) << e << "\n" << events;
  for (const auto& e : c.absent)
    EXPECT_EQ(events.find(e), std::string::npos) << e << "\n" << events;
}

INSTANTIATE_TEST_SUITE_P(
    , CollectLogLevel,
    ::testing::Values(LevelCase{"debug",
                                {"debug plc configured quiet", "info start", "info plc online a -",
                                 "warning plc offline quiet timeout", "info stop"},
                                {}},
                      LevelCase{"info",
                                {"info start", "info plc online a -",
                                 "warning plc offline quiet timeout", "info stop"},
                                {"debug"}},
                      LevelCase{
                          "warning", {"warning plc offline quiet timeout"}, {"debug", "info"}},
                      LevelCase{"error", {}, {"debug", "info", "warning"}}),
    [](const auto& info) { return std::string(info.param.level); });

// A running 'ravodur collect', its standard error in a file, stopped by its
// process id.
class Running : public testing::RunningCollector {
 public:
  Running(std::vector<std::string> args, const std::string& err)
      : RunningCollector(kProgram, std::move(args), err), err_(err) {}
  int Stop() { return Signal(SIGTERM); }
  std::string said() const { return ReadFile(err_); }
  bool Said(std::initializer_list<std::string> parts, size_t n = 1) const {
    return Lines(said(), parts).size() >= n;
  }

 private:
  std::string err_;
};

struct Reply {
  int status = 0;
  std::string body;
};

// GET url with Python's HTTP client.
Reply Get(const std::string& url) {
  const auto r = testing::RunProgram("/usr/bin/python3",
                                     {"-c",
                                      "import sys, urllib.request, urllib.error\n"
                                      "try:\n"
                                      "    r = urllib.request.urlopen(sys.argv[1], timeout=10)\n"
                                      "    code, body = r.status, r.read()\n"
                                      "except urllib.error.HTTPError as e:\n"
                                      "    code, body = e.code, e.read()\n"
                                      "print(code)\n"
                                      "sys.stdout.write(body.decode())\n",
                                      url});
  Reply reply;
  const size_t newline = r.out.find('\n');
  if (r.status != 0 || newline == std::string::npos) {
    ADD_FAILURE() << url << ": " << r.err;
    return reply;
  }
  reply.status = std::stoi(r.out.substr(0, newline));
  reply.body = r.out.substr(newline + 1);
  return reply;
}

// The value of the sample of /metrics whose name and labels are series.
double Metric(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  ADD_FAILURE() << "no " << series << " in\n" << text;
  return -1;
}

TEST(CollectHttp, MetricsMoveAndHealthFollowsTheBroker) {
  auto plcs = StartPlc(false, 0, 10);
  testing::ScratchDir dir;
  testing::Broker broker(dir / "");
  std::string toml;
  for (int i = 0; i < plcs->plcs(); ++i)
    toml += PlcToml("p" + std::to_string(i), plcs->port(i, 0)) + kGroup;
  std::ofstream(dir / "c.toml") << toml;
  Running run({"collect", dir / "c.toml", "--db", dir / "c.sqlite", "--mqtt",
               "127.0.0.1:" + std::to_string(broker.port()), "--http", "127.0.0.1:0",
               "--health-outbox", "50"},
              dir / "err");
  ASSERT_TRUE(testing::WaitFor([&] { return run.Said({"info: mqtt broker connected: "}); }))
      << run.said();
  std::smatch m;
  const std::string said = run.said();
  ASSERT_TRUE(std::regex_search(
      said, m, std::regex(R"(ravodur collect: info: http: address=(127\.0\.0\.1:\d+))")))
      << said;
  const std::string base = "http://" + m[1].str();
  // A path it does not serve.
  EXPECT_EQ(Get(base + "/nothing").status, 404);

  Reply health = Get(base + "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "ok\n");

  const Reply first = Get(base + "/metrics");
  ASSERT_EQ(first.status, 200);
  for (const char* family : {"# TYPE ravodur_collect_plc_requests_total counter",
                             "# TYPE ravodur_collect_plc_failures_total counter",
                             "# TYPE ravodur_collect_plc_last_success_timestamp_seconds gauge",
                             "# TYPE ravodur_collect_plc_reply_seconds histogram",
                             "# TYPE ravodur_collect_sink_queued gauge",
                             "# TYPE ravodur_collect_sink_written_total counter",
                             "# TYPE ravodur_collect_sink_dropped_total counter",
                             "# TYPE ravodur_collect_loop_lag_seconds gauge"})
    EXPECT_NE(first.body.find(family), std::string::npos) << family;
  const std::string p3 = "{plc=\"p3\"}";
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::string now = Get(base + "/metrics").body;
    return Metric(now, "ravodur_collect_plc_requests_total" + p3) >
               Metric(first.body, "ravodur_collect_plc_requests_total" + p3) &&
           Metric(now, "ravodur_collect_sink_written_total{sink=\"sqlite\"}") > 0 &&
           Metric(now, "ravodur_collect_sink_written_total{sink=\"mqtt\"}") >
               Metric(first.body, "ravodur_collect_sink_written_total{sink=\"mqtt\"}");
  }));
  const std::string now = Get(base + "/metrics").body;
  EXPECT_EQ(Metric(now, "ravodur_collect_plc_failures_total{plc=\"p3\",kind=\"timeout\"}"), 0);
  // Every good reply is in the histogram, and the last was a moment ago.
  EXPECT_GT(Metric(now, "ravodur_collect_plc_reply_seconds_count" + p3), 0);
  EXPECT_EQ(Metric(now, "ravodur_collect_plc_reply_seconds_bucket{plc=\"p3\",le=\"+Inf\"}"),
            Metric(now, "ravodur_collect_plc_reply_seconds_count" + p3));
  EXPECT_NEAR(Metric(now, "ravodur_collect_plc_last_success_timestamp_seconds" + p3),
              static_cast<double>(time(nullptr)), 60);

  // The broker goes: messages pile up past the bound, and the health says so.
  broker.Stop();
  ASSERT_TRUE(testing::WaitFor([&] {
    health = Get(base + "/healthz");
    return health.status == 503;
  })) << health.body;
  EXPECT_TRUE(std::regex_search(
      health.body, std::regex(R"(^mqtt: broker away and \d+ messages queued \(bound 50\)\n)")))
      << health.body;
  EXPECT_EQ(Metric(Get(base + "/metrics").body, "ravodur_collect_sink_connected{sink=\"mqtt\"}"),
            0);
  ASSERT_TRUE(testing::WaitFor([&] {
    return run.Said({"warning: outbox growing: sink=mqtt ", "past=1000 connected=0"});
  })) << run.said();
  EXPECT_TRUE(run.Said({"warning: mqtt broker lost: broker=127.0.0.1:"})) << run.said();

  // It comes back: the queue drains and the health recovers.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(testing::WaitFor([&] { return run.Said({"info: outbox drained: sink=mqtt "}); }))
      << run.said();
  EXPECT_TRUE(run.Said({"info: mqtt broker back: "})) << run.said();
  ASSERT_TRUE(testing::WaitFor([&] { return Get(base + "/healthz").status == 200; }));
  EXPECT_EQ(run.Stop(), 0) << run.said();
}

}  // namespace
}  // namespace ravodur
