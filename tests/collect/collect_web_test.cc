// The collector's web view: a tag's history reduced to columns without
// hiding a spike (through the reader and through 'ravodur view' over HTTP),
// and the page in a real headless Chromium, served by 'ravodur collect'
// polling simulators: live values follow the PLC's memory, a trend has
// points, an offline PLC shows offline, the keyboard and a narrow window
// work.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "collect/history.h"
#include "collect/sqlite_sink.h"
#include "tests/collect/collect_support.h"
#include "tests/collect/headless_browser.h"
#include "tests/collect/mosquitto_broker.h"
#include "tests/collect/running_collector.h"
#include "tests/run_program.h"
#include "tests/running_simulator.h"

namespace ravodur {
namespace {

using collect::HistoryColumn;
using collect::Quality;

const std::string kProgram = RAVODUR_CLI_PATH;

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// A sample of the table: a good value, NaN, or a failed read.
struct Row {
  int64_t time_us;
  double value;
  Quality quality = Quality::kGood;
};

// Writes rows of tag "a"/"w" (and a neighbour tag, interleaved, that must
// not leak in) through the collector's own SQLite sink.
// batch: samples a transaction (a span's summary may come in several).
void Record(const std::string& path, const std::vector<Row>& rows, size_t batch = 100'000) {
  collect::SqliteSink sink(path, {.batch_samples = batch});
  const std::string plc = "a", tag = "w", other = "v";
  for (const Row& r : rows) {
    collect::Value v;
    if (r.quality == Quality::kGood) v = r.value;
    const collect::Sample s[2] = {{r.time_us, &plc, &tag, v, r.quality, &tag, 0, 1},
                                  {r.time_us, &plc, &other, 1e9, Quality::kGood, &other, 0, 1}};
    sink.Write(s);
  }
  sink.Flush();
}

// 100 flat samples a second apart, 0..99 s, with one changed.
std::vector<Row> FlatWith(int64_t at_s, double value, Quality quality = Quality::kGood) {
  std::vector<Row> rows;
  for (int64_t s = 0; s < 100; ++s)
    rows.push_back({s * 1'000'000, s == at_s ? value : 5.0, s == at_s ? quality : Quality::kGood});
  return rows;
}

struct ReduceCase {
  const char* name;
  std::vector<Row> rows;
  int64_t from_us, to_us;
  uint32_t columns;
  // The columns expected: index, min, max, good, other.
  std::vector<std::tuple<uint32_t, double, double, uint32_t, uint32_t>> filled;
};

void PrintTo(const ReduceCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryReduction : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(HistoryReduction, EveryColumnHoldsTheMinAndMaxOfItsSpan) {
  const ReduceCase& c = GetParam();
  testing::ScratchDir dir;
  Record(dir / "h.sqlite", c.rows);
  collect::HistoryReader reader(dir / "h.sqlite");
  const auto h = reader.Query("a", "w", c.from_us, c.to_us, c.columns);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->columns, c.columns);
  ASSERT_EQ(h->filled.size(), c.filled.size());
  for (size_t i = 0; i < c.filled.size(); ++i) {
    const HistoryColumn& got = h->filled[i];
    const auto& [index, min, max, good, other] = c.filled[i];
    EXPECT_EQ(got.index, index) << i;
    EXPECT_EQ(got.good, good) << i;
    EXPECT_EQ(got.other, other) << i;
    if (good > 0) {
      EXPECT_EQ(got.min, min) << i;
      EXPECT_EQ(got.max, max) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , HistoryReduction,
    ::testing::Values(
        // 100 samples in 10 columns of 10 s: the spike is its column's max.
        ReduceCase{"SpikeUp",
                   FlatWith(37, 900),
                   0,
                   100'000'000,
                   10,
                   {{0, 5, 5, 10, 0},
                    {1, 5, 5, 10, 0},
                    {2, 5, 5, 10, 0},
                    {3, 5, 900, 10, 0},
                    {4, 5, 5, 10, 0},
                    {5, 5, 5, 10, 0},
                    {6, 5, 5, 10, 0},
                    {7, 5, 5, 10, 0},
                    {8, 5, 5, 10, 0},
                    {9, 5, 5, 10, 0}}},
        // Columns of 10 s or more are whole summaries of 10 s: 25 s asked
        // become 30 s.
        ReduceCase{"SpikeDownAtAColumnsFirstMicrosecond",
                   FlatWith(60, -3),
                   0,
                   100'000'000,
                   4,
                   {{0, 5, 5, 30, 0}, {1, 5, 5, 30, 0}, {2, -3, 5, 30, 0}, {3, 5, 5, 10, 0}}},
        // from is in, to is out; 2 columns of 2.5 s.
        ReduceCase{"TheRangeIsHalfOpen",
                   FlatWith(10, 7),
                   10'000'000,
                   15'000'000,
                   2,
                   {{0, 5, 7, 3, 0}, {1, 5, 5, 2, 0}}},
        // A time-out and a NaN are counted, never taken for a value.
        ReduceCase{"FailedReadsAndNanAreNotValues",
                   [] {
                     auto rows = FlatWith(3, 0, Quality::kTimeout);
                     rows[6].value = std::nan("");
                     return rows;
                   }(),
                   0,
                   10'000'000,
                   2,
                   {{0, 5, 5, 4, 1}, {1, 5, 5, 4, 1}}},
        // More columns than samples: the empty ones are left out.
        ReduceCase{"SparseSamples",
                   {{0, 1}, {5'000'000, 900}, {9'999'999, 2}},
                   0,
                   10'000'000,
                   1000,
                   {{0, 1, 1, 1, 0}, {500, 900, 900, 1, 0}, {999, 2, 2, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The summaries answer as the samples would: over spans of minutes to
// days, the same columns come from a file with them and from a copy
// without (an older collector's), where every sample is read.
TEST(HistoryReader, SummariesGiveTheColumnsTheSamplesGive) {
  testing::ScratchDir dir;
  // Two days at 1 Hz in small batches (a span's summary is folded from
  // several): a saw, a spike, failed reads and a NaN.
  std::vector<Row> rows;
  const int64_t t0 = 1'797'000'000'000'000 + 123'456;  // not on a span's edge
  for (int64_t s = 0; s < 2 * 86'400; ++s) {
    Row r{t0 + s * 1'000'000, double(s % 977)};
    if (s == 100'003) r.value = 1e6;
    if (s % 5000 == 7) r.quality = Quality::kTimeout;
    if (s == 4242) r.value = std::nan("");
    rows.push_back(r);
  }
  Record(dir / "h.sqlite", rows, 333);
  std::filesystem::copy_file(dir / "h.sqlite", dir / "old.sqlite");
  testing::RunProgram("/usr/bin/sqlite3", {dir / "old.sqlite", "DROP TABLE sample_rollups"});
  collect::HistoryReader summed(dir / "h.sqlite"), read(dir / "old.sqlite");
  const int64_t spike = t0 + 100'003 * int64_t{1'000'000};
  for (const auto& [from, to, columns] : std::vector<std::tuple<int64_t, int64_t, uint32_t>>{
           {spike - 600'000'000, spike + 1, 37},                         // 10 min: from the samples
           {spike - 3 * 3'600'000'000LL, spike + 3'600'000'000LL, 300},  // 4 h: 10 s spans
           {t0 - 5, t0 + 2 * 86'400'000'000LL, 150},                     // 2 days: 15 min spans
           {t0 + 777, t0 + 129'600'000'000LL + 1'234, 1000}}) {
    const auto a = summed.Query("a", "w", from, to, columns);
    const auto b = read.Query("a", "w", from, to, columns);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->filled.size(), b->filled.size()) << from;
    EXPECT_EQ(a->width_us, b->width_us);
    uint32_t good = 0;
    double top = 0;
    for (size_t i = 0; i < a->filled.size(); ++i) {
      const HistoryColumn &x = a->filled[i], &y = b->filled[i];
      EXPECT_EQ(std::tie(x.index, x.good, x.other), std::tie(y.index, y.good, y.other)) << i;
      EXPECT_EQ(std::tie(x.min, x.max, x.first, x.last), std::tie(y.min, y.max, y.first, y.last))
          << i;
      good += x.good;
      top = std::max(top, x.max);
    }
    EXPECT_GT(good, 0u);
    EXPECT_EQ(top, 1e6) << from;
  }
}

TEST(HistoryReader, ATagNeverRecordedAndAFileNotACollectorsAreSaidSo) {
  testing::ScratchDir dir;
  Record(dir / "h.sqlite", FlatWith(1, 1));
  collect::HistoryReader reader(dir / "h.sqlite");
  EXPECT_FALSE(reader.Query("a", "nope", 0, 1, 1));
  EXPECT_FALSE(reader.Query("b", "w", 0, 1, 1));
  std::ofstream(dir / "other.sqlite") << "";
  EXPECT_THROW(collect::HistoryReader(dir / "other.sqlite"), std::runtime_error);
  EXPECT_THROW(collect::HistoryReader(dir / "missing.sqlite"), std::runtime_error);
}

// GET url with Python's HTTP client: the status, then the body.
std::pair<int, std::string> Get(const std::string& url) {
  const auto r = testing::RunProgram("/usr/bin/python3",
                                     {"-c",
                                      "import sys, urllib.request, urllib.error\n"
                                      "try:\n"
                                      "    r = urllib.request.urlopen(sys.argv[1], timeout=30)\n"
                                      "    code, body = r.status, r.read()\n"
                                      "except urllib.error.HTTPError as e:\n"
                                      "    code, body = e.code, e.read()\n"
                                      "print(code)\n"
                                      "sys.stdout.write(body.decode())\n",
                                      url});
  const size_t newline = r.out.find('\n');
  if (r.status != 0 || newline == std::string::npos) {
    ADD_FAILURE() << url << ": " << r.err;
    return {0, ""};
  }
  return {std::stoi(r.out.substr(0, newline)), r.out.substr(newline + 1)};
}

// The base URL a running program said it serves at, once it said it.
std::string ServedAt(const std::string& err_file, const std::regex& said) {
  std::string base;
  testing::WaitFor([&] {
    std::smatch m;
    const std::string text = ReadFile(err_file);
    if (!std::regex_search(text, m, said)) return false;
    base = "http://" + m[1].str();
    return true;
  });
  return base;
}

TEST(ViewCommand, ServesAFilesHistoryReducedAndItsLatestValues) {
  testing::ScratchDir dir;
  Record(dir / "h.sqlite", FlatWith(37, 900));
  testing::RunningCollector view(kProgram, {"view", dir / "h.sqlite", "--http", "127.0.0.1:0"},
                                 dir / "err");
  const std::string base =
      ServedAt(dir / "err", std::regex(R"(serving .* at http://(127\.0\.0\.1:\d+)/)"));
  ASSERT_FALSE(base.empty()) << ReadFile(dir / "err");
  auto [status, body] = Get(base + "/api/history?plc=a&tag=w&from=0&to=100000000&columns=10");
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find("\"width\":10000000,\"columns\":10,\"filled\":[[0,5,5,5,5,10,0],[1,5,5,5,5,"
                      "10,0],[2,5,5,5,5,10,0],[3,5,900,5,5,10,0],"),
            std::string::npos)
      << body;
  std::tie(status, body) = Get(base + "/api/values");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("{\"plc\":\"a\",\"tag\":\"w\",\"unit\":null,\"value\":5,\"quality\":\"good\","
                      "\"time\":99000000}"),
            std::string::npos)
      << body;
  // The widest range there is still gives at most the columns asked for.
  std::tie(status, body) =
      Get(base + "/api/history?plc=a&tag=w&from=0&to=253402300799999999&columns=10000");
  EXPECT_EQ(status, 200) << body;
  std::smatch columns;
  ASSERT_TRUE(std::regex_search(body, columns, std::regex("\"columns\":(\\d+)"))) << body;
  EXPECT_LE(std::stoll(columns[1].str()), 10'000) << body;
  // Bad requests are refused with why; a file has no live events.
  for (const auto& [query, status_expected] :
       std::vector<std::pair<std::string, int>>{{"history?plc=a&tag=w&columns=0", 400},
                                                {"history?plc=a&tag=w&from=x", 400},
                                                {"history?plc=a&tag=w&from=5&to=5", 400},
                                                {"history?plc=a&tag=w&from=-9223372036854775808&"
                                                 "to=9223372036854775807",
                                                 400},
                                                {"history?plc=a&tag=w&from=-1&to=5", 400},
                                                {"history?plc=a&tag=w&to=253402300800000000", 400},
                                                {"history?plc=a&tag=w&columns=10001", 400},
                                                {"history?plc=a&tag=w&columns=4294967297", 400},
                                                {"history?plc=a&tag=nope", 404},
                                                {"events", 404}}) {
    std::tie(status, body) = Get(base + "/api/" + query);
    EXPECT_EQ(status, status_expected) << query << ": " << body;
    EXPECT_NE(body.find("\"error\":"), std::string::npos) << body;
  }
  EXPECT_EQ(view.Signal(SIGTERM), 0);
}

// A collector without a database: live values and statuses, no trends;
// and the event streams, which hold a server thread each, are bounded in
// number and in time: four that stop reading hold their slots at most
// WebView::kStreamMostMs (20 s; the test allows 60).
TEST(CollectApi, WithoutADatabaseServesLiveValuesAndBoundsTheStreams) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  auto plc = testing::StartSimulator(o);
  plc->SetWord('D', 7, 77);
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << testing::PlcToml("a", plc->port())
                                << "[[plc.group]]\ninterval_ms = 50\ntags = [{ name = \"w\", "
                                   "address = \"D7\", count = 2 }]\n";
  testing::RunningCollector run(
      kProgram, {"collect", dir / "c.toml", "--no-db", "--http", "127.0.0.1:0"}, dir / "err");
  const std::string base = ServedAt(
      dir / "err", std::regex(R"(ravodur collect: info: http: address=(127\.0\.0\.1:\d+))"));
  ASSERT_FALSE(base.empty()) << ReadFile(dir / "err");
  EXPECT_NE(Get(base + "/api/info").second.find("\"mode\":\"live\",\"title\":"), std::string::npos);
  EXPECT_NE(Get(base + "/api/info").second.find("\"history\":false"), std::string::npos);
  EXPECT_EQ(Get(base + "/api/tags").second,
            "[{\"plc\":\"a\",\"tag\":\"w[0]\",\"unit\":null,\"interval_ms\":50},"
            "{\"plc\":\"a\",\"tag\":\"w[1]\",\"unit\":null,\"interval_ms\":50}]");
  ASSERT_TRUE(testing::WaitFor([&] {
    return Get(base + "/api/values")
               .second.find(
                   "\"tag\":\"w[0]\",\"unit\":null,\"value\":77,"
                   "\"quality\":\"good\"") != std::string::npos;
  }));
  EXPECT_NE(Get(base + "/api/plcs")
                .second.find("{\"name\":\"a\",\"host\":\"127.0.0.1\",\"port\":" +
                             std::to_string(plc->port()) + ",\"online\":true,"),
            std::string::npos);
  EXPECT_EQ(Get(base + "/api/history?plc=a&tag=w[0]").first, 404);
  // Four streams, each starting with everything; a fifth is refused.
  const auto r = testing::RunProgram(
      "/usr/bin/python3", {"-c",
                           "import sys, urllib.request, urllib.error\n"
                           "url = sys.argv[1] + '/api/events'\n"
                           "held = []\n"
                           "for i in range(4):\n"
                           "    r = urllib.request.urlopen(url, timeout=30)\n"
                           "    assert r.headers['Content-Type'].startswith('text/event-stream')\n"
                           "    assert r.readline() == b'event: snapshot\\n', i\n"
                           "    assert b'[0,77,\"good\",' in r.readline(), i\n"
                           "    held.append(r)\n"
                           "try:\n"
                           "    urllib.request.urlopen(url, timeout=30)\n"
                           "    print('fifth taken')\n"
                           "except urllib.error.HTTPError as e:\n"
                           "    print(e.code)\n"
                           "r = held[0]\n"
                           "while r.readline() != b'event: update\\n': pass\n"
                           "print('update')\n"
                           // Streams whose clients stop reading end in
                           // time and free their slots.
                           "import time\n"
                           "end = time.monotonic() + 60\n"
                           "while time.monotonic() < end:\n"
                           "    try:\n"
                           "        urllib.request.urlopen(url, timeout=30)\n"
                           "        print('taken again')\n"
                           "        break\n"
                           "    except urllib.error.HTTPError as e:\n"
                           "        time.sleep(1)\n"
                           "ended = False\n"
                           "while not ended and time.monotonic() < end:\n"
                           "    ended = not held[1].read1(4096)\n"
                           "print('ended' if ended else 'still open')\n",
                           base});
  EXPECT_EQ(r.out, "503\nupdate\ntaken again\nended\n") << r.err;
  EXPECT_EQ(run.Signal(SIGTERM), 0) << ReadFile(dir / "err");
}

// Clients that hold connections without finishing a request (a header
// line every second, or nothing at all) cost the endpoint no thread: the
// health check and the metrics answer while they are held, the slow ones
// are closed 5 s after they connected however they trickle, and a body on
// a GET is refused before a byte of it is read.
TEST(CollectApi, SlowAndIdleConnectionsAndBodiesLeaveTheEndpointServing) {
  auto plc = testing::StartSimulator(testing::OnAnyPort());
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << testing::PlcToml("a", plc->port())
                                << "[[plc.group]]\ntags = [{ name = \"w\", address = \"D7\" }]\n";
  testing::RunningCollector run(
      kProgram, {"collect", dir / "c.toml", "--no-db", "--http", "127.0.0.1:0"}, dir / "err");
  const std::string base = ServedAt(
      dir / "err", std::regex(R"(ravodur collect: info: http: address=(127\.0\.0\.1:\d+))"));
  ASSERT_FALSE(base.empty()) << ReadFile(dir / "err");
  const auto r = testing::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import socket, sys, threading, time, urllib.request, urllib.error\n"
       "base = sys.argv[1]\n"
       "address = (base[7:].split(':')[0], int(base.split(':')[2]))\n"
       "idle = [socket.create_connection(address) for i in range(200)]\n"
       "slow = [socket.create_connection(address) for i in range(10)]\n"
       "for s in slow: s.sendall(b'GET /metrics HTTP/1.1\\r\\n')\n"

       "going = True\n"
       "def trickle():\n"
       "    while going:\n"
       "        for s in slow:\n"
       "            try: s.sendall(b'X-Slow: 1\\r\\n')\n"
       "            except OSError: pass\n"
       "        time.sleep(1)\n"
       "t = threading.Thread(target=trickle)\n"
       "t.start()\n"
       "for path in ('/healthz', '/metrics'):\n"
       "    try:\n"
       "        print(path, urllib.request.urlopen(base + path, timeout=10).status)\n"
       "    except urllib.error.HTTPError as e:\n"
       "        print(path, e.code)\n"
       "body = socket.create_connection(address)\n"
       "body.sendall(b'GET /healthz HTTP/1.1\\r\\nContent-Length: 400000000\\r\\n\\r\\n')\n"
       "body.settimeout(10)\n"
       "print(body.recv(100).split(b'\\r\\n')[0].decode())\n"
       "closed = 0\n"
       "for s in slow:\n"
       "    s.settimeout(15)\n"
       "    try:\n"
       "        while s.recv(100): pass\n"
       "        closed += 1\n"
       "    except ConnectionResetError:\n"
       "        closed += 1\n"
       "print('slow closed', closed)\n"

       "going = False\n"
       "t.join()\n",
       base});
  EXPECT_EQ(r.out, "/healthz 200\n/metrics 200\nHTTP/1.1 413 Payload Too Large\nslow closed 10\n")
      << r.err;
  EXPECT_EQ(run.Signal(SIGTERM), 0) << ReadFile(dir / "err");
}

// The page has no login: an address beyond this machine is said in the
// log, a loopback one is not.
TEST(CollectApi, AnAddressOpenToTheNetworkIsWarnedOf) {
  auto plc = testing::StartSimulator(testing::OnAnyPort());
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << testing::PlcToml("a", plc->port())
                                << "[[plc.group]]\ntags = [{ name = \"w\", address = \"D7\" }]\n";
  for (const auto& [address, warned] : std::vector<std::pair<std::string, bool>>{
           {"0.0.0.0:0", true}, {"127.0.0.2:0", false}, {"[::1]:0", false}}) {
    const auto r = testing::RunProgram(
        kProgram, {"collect", dir / "c.toml", "--no-db", "--http", address, "--seconds", "0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning: http open to the network: address=") != std::string::npos,
              warned)
        << address << ": " << r.err;
  }
}

// --- the page in a browser -------------------------------------------------

std::unique_ptr<sim::Simulator> StartPlc(bool silent) {
  sim::SimulatorOptions o = testing::OnAnyPort();
  o.frame = sim::Frame::k3E;
  if (silent) o.drop_rate = 1;
  return testing::StartSimulator(o);
}

class BrowserPage {
 public:
  explicit BrowserPage(testing::HeadlessBrowser& b) : b_(b) {}
  // Waits (generously: two busy cores slow a browser down) until the
  // expression is true; false at the limit.
  bool Until(const std::string& expression) {
    return testing::WaitFor([&] { return b_.Evaluate("!!(" + expression + ")") == "true"; },
                            std::chrono::seconds(90));
  }
  std::string Text(const std::string& selector) {
    return b_.Evaluate("document.querySelector(" + testing::HeadlessBrowser::Quote(selector) +
                       ")?.textContent ?? null");
  }

 private:
  testing::HeadlessBrowser& b_;
};

TEST(WebView, APageInChromiumFollowsThePlcsLive) {
  auto plc = StartPlc(false);
  auto quiet = StartPlc(true);
  plc->SetWord('D', 100, 1234);
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << testing::PlcToml("line1", plc->port())
                                << "[[plc.group]]\ninterval_ms = 100\ntags = [{ name = \"speed\", "
                                   "address = \"D100\", unit = \"rpm\" }]\n"
                                << testing::PlcToml("quiet", quiet->port(), "timeout_ms = 200\n")
                                << "[[plc.group]]\ntags = [{ name = \"x\", address = \"D0\" }]\n";
  testing::RunningCollector run(
      kProgram, {"collect", dir / "c.toml", "--db", dir / "c.sqlite", "--http", "127.0.0.1:0"},
      dir / "err");
  const std::string base = ServedAt(
      dir / "err", std::regex(R"(ravodur collect: info: http: address=(127\.0\.0\.1:\d+))"));
  ASSERT_FALSE(base.empty()) << ReadFile(dir / "err");
  std::filesystem::create_directories(dir / "profile");
  testing::HeadlessBrowser browser(base + "/", dir / "profile", 1100, 900);
  BrowserPage page(browser);
  const std::string speed = "tr[data-plc=\"line1\"][data-tag=\"speed\"]";

  // The value the PLC holds, then another, on the same page: pushed live.
  ASSERT_TRUE(
      page.Until("document.querySelector('" + speed + " td.value')?.textContent === '1234'"))
      << page.Text(speed) << ReadFile(dir / "err");
  EXPECT_EQ(page.Text(speed + " td.quality"), "\"good\"");
  plc->SetWord('D', 100, 4321);
  ASSERT_TRUE(
      page.Until("document.querySelector('" + speed + " td.value')?.textContent === '4321'"))
      << page.Text(speed);

  // The silent PLC: offline, and why.
  ASSERT_TRUE(
      page.Until("document.querySelector('section[data-plc=\"quiet\"]')?.dataset.status "
                 "=== 'offline'"))
      << page.Text("section[data-plc=\"quiet\"]");
  EXPECT_NE(page.Text("section[data-plc=\"quiet\"] [data-role=\"error\"]")
                .find("timeout: no reply in 200 ms"),
            std::string::npos);
  EXPECT_EQ(page.Text("section[data-plc=\"line1\"] [data-role=\"status\"]"), "\"online\"");

  // The trend, asked for with the keyboard: focus the tag's button, Enter.
  browser.Evaluate("document.querySelector('" + speed + " button').focus()");
  browser.Press("Enter", 13, "\r");
  ASSERT_TRUE(
      page.Until("Number(document.querySelector('#chart path.series')?.dataset.samples) > 0"))
      << page.Text("#chart-summary");
  EXPECT_EQ(browser.Evaluate("document.querySelector('" + speed +
                             " button').getAttribute('aria-pressed')"),
            "\"true\"");
  // Both values are in the chart's range: its axis spans them.
  ASSERT_TRUE(
      page.Until("[...document.querySelectorAll('#chart text')].some(t => +t.textContent "
                 "< 1234) && [...document.querySelectorAll('#chart text')].some(t => "
                 "+t.textContent > 4321)"));
  const std::string artifacts = RAVODUR_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  browser.Screenshot(artifacts + "/web_view.png");

  // A narrow window (a phone): nothing wider than it.
  browser.Resize(360, 740);
  EXPECT_TRUE(page.Until("document.documentElement.scrollWidth <= window.innerWidth"))
      << browser.Evaluate("document.documentElement.scrollWidth");
  browser.Screenshot(artifacts + "/web_view_narrow.png");
  EXPECT_GT(std::filesystem::file_size(artifacts + "/web_view.png"), 1000u);
  EXPECT_EQ(run.Signal(SIGTERM), 0) << ReadFile(dir / "err");
}

// Refused a stream while all are taken, the page shows the values all the
// same, by polling.
TEST(WebView, APageRefusedAStreamPollsTheValues) {
  auto plc = StartPlc(false);
  plc->SetWord('D', 100, 1234);
  testing::ScratchDir dir;
  std::ofstream(dir / "c.toml") << testing::PlcToml("line1", plc->port())
                                << "[[plc.group]]\ninterval_ms = 100\ntags = [{ name = \"speed\", "
                                   "address = \"D100\" }]\n";
  testing::RunningCollector run(
      kProgram, {"collect", dir / "c.toml", "--no-db", "--http", "127.0.0.1:0"}, dir / "err");
  const std::string base = ServedAt(
      dir / "err", std::regex(R"(ravodur collect: info: http: address=(127\.0\.0\.1:\d+))"));
  ASSERT_FALSE(base.empty()) << ReadFile(dir / "err");
  // Every stream taken, and taken again as soon as one ends.
  testing::RunningCollector takers(
      "/usr/bin/python3",
      {"-c",
       "import sys, time, urllib.request\n"
       "held = []\n"
       "while True:\n"
       "    try:\n"
       "        held.append(urllib.request.urlopen(sys.argv[1]))\n"
       "        print('held', len(held), file=sys.stderr, flush=True)\n"
       "    except Exception:\n"
       "        time.sleep(0.05)\n",
       base + "/api/events"},
      dir / "takers");
  ASSERT_TRUE(testing::WaitFor([&] {
    return ReadFile(dir / "takers").find("held 4") != std::string::npos;
  })) << ReadFile(dir / "takers");
  std::filesystem::create_directories(dir / "profile");
  testing::HeadlessBrowser browser(base + "/", dir / "profile", 1100, 900);
  BrowserPage page(browser);
  const std::string speed = "tr[data-plc=\"line1\"][data-tag=\"speed\"]";
  ASSERT_TRUE(page.Until("document.getElementById('mode').textContent.startsWith('Live (polled)')"))
      << page.Text("#mode");
  ASSERT_TRUE(
      page.Until("document.querySelector('" + speed + " td.value')?.textContent === '1234'"))
      << page.Text(speed);
  plc->SetWord('D', 100, 4321);
  ASSERT_TRUE(
      page.Until("document.querySelector('" + speed + " td.value')?.textContent === '4321'"))
      << page.Text(speed);
  takers.Signal(SIGKILL);
  EXPECT_EQ(run.Signal(SIGTERM), 0) << ReadFile(dir / "err");
}

}  // namespace
}  // namespace ravodur
