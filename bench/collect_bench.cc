// The collector at scale: N simulated PLCs (1,000 by default), a group of 10
// words each every 100 ms, polled from one thread with the SQLite sink on
// (and then with the MQTT sink too, with --broker, on a mosquitto the
// benchmark starts), then the same load through a thread and a Kerrow
// control per PLC.
//
//   ./build/collect_bench [--plcs N] [--seconds S] [--interval-ms I] [--broker]
//                         [--frame 1E|3E|4E]
//
// Prints, for the measured span after a warm-up: reads per second, CPU per
// read of the polling thread (the loop; the simulator serves on its own),
// missed deadlines, the longest turn of the loop and resident memory per
// PLC; the SQLite writer thread's CPU per row against a minimal program
// writing the same rows in the same batches to the same schema, run here;
// and with --broker the MQTT sink's share: its thread's CPU per message and
// what the messages add to the loop. Targets: the loop at most 15 us of CPU
// per read with both sinks, no turn over 20 ms, no missed deadline, the
// writer within 1.2x of the minimal program. With 3E/4E it also shows what a
// group of ten scattered tags costs on the wire per read, through monitor
// registration and through multi-block reads: requests and bytes (request
// and reply) per read, from the simulator's own trace.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <sstream>

#include "collect/collector.h"
#include "collect/mqtt_sink.h"
#include "collect/sqlite_sink.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"
#include "tests/collect/mosquitto_broker.h"

namespace {

using namespace ravodur;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct Figures {
  double seconds = 0;
  uint64_t reads = 0;
  uint64_t failures = 0;
  uint64_t missed = 0;
  double cpu = 0;         // the polling thread (the loop, or every Kerrow thread)
  double writer_cpu = 0;  // the SQLite writer thread
  uint64_t rows = 0;      // committed by the writer
  double mqtt_cpu = 0;    // the MQTT sink's thread
  uint64_t messages = 0;  // acknowledged by the broker
  double longest_turn = 0;
  double resident = 0;
};

void Print(const char* name, const Figures& f, int plcs) {
  std::printf(
      "%-28s %9.0f reads/s  %7.2f us CPU/read  %6.1f %% of a core  %6llu missed deadlines  "
      "%5llu failed  %8.0f bytes resident/PLC\n",
      name, f.reads / f.seconds, f.reads ? f.cpu / f.reads * 1e6 : 0.0, f.cpu / f.seconds * 100,
      static_cast<unsigned long long>(f.missed), static_cast<unsigned long long>(f.failures),
      f.resident / plcs);
}

Figures RunCollector(sim::Simulator& plcs, int n, double seconds, int interval_ms,
                     const std::string& db_path, const testing::Broker* broker,
                     const std::string& frame) {
  std::string toml;
  for (int i = 0; i < n; ++i)
    toml += "[[plc]]\nname = \"p" + std::to_string(i) +
            "\"\nport = " + std::to_string(plcs.port(i, 0)) + "\nframe = \"" + frame +
            "\"\n[[plc.group]]\ninterval_ms = " + std::to_string(interval_ms) +
            "\ntags = [{ name = \"w\", address = \"D0\", count = 10 }]\n";
  const double before = ResidentBytes();
  Figures f;
  {
    collect::Collector c(collect::ParseConfig(toml, "bench.toml"));
    collect::SqliteSink db(db_path);
    c.AddSink(&db);
    std::unique_ptr<collect::MqttSink> mqtt;
    if (broker != nullptr) {
      collect::MqttSink::Options o;
      o.port = broker->port();
      mqtt = std::make_unique<collect::MqttSink>(o);
      c.AddSink(mqtt.get());
    }
    // Two seconds to settle (sockets open, first batches, the broker
    // connected), turned without the flush that ends Run, then the measure.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < settled) c.RunOnce(50);
    c.ResetPeaks();
    const auto start_stats = c.stats();
    const double cpu0 = ThreadCpuSeconds();
    const double writer0 = db.writer_cpu_seconds();
    const uint64_t rows0 = db.committed();
    const double mqtt0 = mqtt ? mqtt->thread_cpu_seconds() : 0;
    const uint64_t messages0 = mqtt ? mqtt->delivered() : 0;
    std::atomic<bool> stop{false};
    c.Run(stop, seconds);
    // Run ends with the sinks' flush: the polling itself lasted `seconds`.
    f.seconds = seconds;
    f.cpu = ThreadCpuSeconds() - cpu0;
    db.Flush();
    f.writer_cpu = db.writer_cpu_seconds() - writer0;
    f.rows = db.committed() - rows0;
    if (mqtt) {
      f.mqtt_cpu = mqtt->thread_cpu_seconds() - mqtt0;
      f.messages = mqtt->delivered() - messages0;
    }
    f.reads = c.stats().replies - start_stats.replies;
    f.failures = c.stats().failures - start_stats.failures;
    f.missed = c.stats().missed_deadlines - start_stats.missed_deadlines;
    f.longest_turn = c.stats().longest_turn;
    f.resident = ResidentBytes() - before;
    std::printf("collector: longest turn %.1f ms, latest start %.1f ms after due\n",
                c.stats().longest_turn * 1e3, c.stats().latest_start * 1e3);
    if (mqtt)
      std::printf("MQTT: %llu delivered, %zu still queued, %llu dropped\n",
                  static_cast<unsigned long long>(mqtt->delivered()), mqtt->queued(),
                  static_cast<unsigned long long>(mqtt->dropped()));
  }
  return f;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The least a program can do to store the collector's rows: the same
// schema, settings and batches, one prepared insert, no threads. Returns
// its CPU seconds per row.
double MinimalSqliteCpuPerRow(const std::string& path, uint64_t rows, uint64_t batch_rows,
                              int tags) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=NORMAL");
  Exec(db, "PRAGMA cache_size=-65536");
  Exec(db,
       "CREATE TABLE tags (id INTEGER PRIMARY KEY, plc TEXT NOT NULL, tag TEXT NOT NULL, unit "
       "TEXT, scale REAL, offset REAL, retention_s INTEGER, UNIQUE (plc, tag))");
  Exec(db,
       "CREATE TABLE sample_rows (time INTEGER NOT NULL, tag_id INTEGER NOT NULL REFERENCES tags "
       "(id), value, quality TEXT NOT NULL)");
  Exec(db, "CREATE INDEX samples_by_tag ON sample_rows (tag_id, time)");
  Exec(db, "BEGIN");
  for (int t = 0; t < tags; ++t) {
    const std::string sql = "INSERT INTO tags (plc, tag) VALUES ('p" + std::to_string(t / 10) +
                            "', 'w[" + std::to_string(t % 10) + "]')";
    Exec(db, sql.c_str());
  }
  Exec(db, "COMMIT");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sample_rows (time, tag_id, value, quality) VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const double cpu0 = ThreadCpuSeconds();
  int64_t time_us = 1'797'000'000'000'000;
  for (uint64_t done = 0; done < rows;) {
    Exec(db, "BEGIN");
    for (uint64_t i = 0; i < batch_rows && done < rows; ++i, ++done) {
      // Every tag once a read's time, as the collector writes them.
      if (done % static_cast<uint64_t>(tags) == 0) time_us += 100'000;
      sqlite3_bind_int64(insert, 1, time_us + static_cast<int64_t>(done % 10));
      sqlite3_bind_int64(insert, 2, static_cast<int64_t>(done % static_cast<uint64_t>(tags)) + 1);
      sqlite3_bind_double(insert, 3, static_cast<double>(done % 1000));
      sqlite3_bind_text(insert, 4, "good", -1, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
  }
  const double cpu = ThreadCpuSeconds() - cpu0;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rows ? cpu / static_cast<double>(rows) : 0;
}

Figures RunThreads(sim::Simulator& plcs, int n, double seconds, int interval_ms) {
  const double before = ResidentBytes();
  std::atomic<uint64_t> reads{0}, failures{0}, missed{0};
  std::atomic<double> cpu{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<double> resident{0};
  const auto interval = std::chrono::milliseconds(interval_ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Kerrow k;
      k.AcpuWait(1.0);
      k.InitUDP("127.0.0.1", plcs.port(i, 0), 0);
      ++ready;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto start = std::chrono::steady_clock::now();
      const auto end = start + std::chrono::duration<double>(seconds);
      auto due = start + interval * i / n;
      const double cpu0 = ThreadCpuSeconds();
      while (due < end) {
        std::this_thread::sleep_until(due);
        if (k.ReadWordCmd("D0", int16_t{10}) == 1)
          ++reads;
        else
          ++failures;
        due += interval;
        while (std::chrono::steady_clock::now() > due) {
          due += interval;
          ++missed;
        }
      }
      double c = cpu.load();
      while (!cpu.compare_exchange_weak(c, c + ThreadCpuSeconds() - cpu0)) {
      }
      // Measured by the last one out, with every control still alive.
      if (++ready == 2 * n) resident = ResidentBytes() - before;
      while (ready < 2 * n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  while (ready < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.reads = reads;
  f.failures = failures;
  f.missed = missed;
  f.cpu = cpu;
  f.resident = resident;
  return f;
}

struct WireCost {
  double requests_per_read = 0;
  double bytes_per_read = 0;
};

// One PLC over TCP, a group of ten tags at scattered addresses, read
// `reads` times; the simulator's binary trace ("recv PEER 50 00 ...")
// counts what crossed.
WireCost MeasureWire(sim::Frame frame, bool monitor, int reads) {
  std::ostringstream trace;
  sim::SimulatorOptions o;
  o.port = 0;
  o.frame = frame;
  o.transport = sim::Transport::kTcp;  // a registration is held by its connection
  o.trace = &trace;
  sim::Simulator plc(o);
  plc.Start();
  std::string toml = "[[plc]]\nname = \"p\"\nport = " + std::to_string(plc.port()) +
                     "\nframe = \"" + (frame == sim::Frame::k4E ? "4E" : "3E") +
                     "\"\ntransport = \"tcp\"\nmonitor = " + (monitor ? "true" : "false") +
                     "\n[[plc.group]]\ninterval_ms = 1\ntags = [\n";
  for (int i = 0; i < 10; ++i)
    toml += "  { name = \"t" + std::to_string(i) + "\", address = \"D" + std::to_string(i * 100) +
            "\" },\n";
  toml += "]\n";
  uint64_t replies = 0;
  {
    collect::Collector c(collect::ParseConfig(toml, "wire.toml"));
    while (c.stats().replies < static_cast<uint64_t>(reads)) c.RunOnce(5);
    replies = c.stats().replies;
  }
  plc.Stop();
  uint64_t requests = 0, bytes = 0;
  std::istringstream lines(trace.str());
  for (std::string line; std::getline(lines, line);) {
    const bool recv = line.starts_with("recv "), send = line.starts_with("send ");
    if (!recv && !send) continue;
    requests += recv ? 1 : 0;
    // After "recv PEER": a byte per space-separated pair.
    std::istringstream fields(line);
    std::string field;
    fields >> field >> field;
    while (fields >> field) ++bytes;
  }
  return {static_cast<double>(requests) / static_cast<double>(replies),
          static_cast<double>(bytes) / static_cast<double>(replies)};
}

}  // namespace

int main(int argc, char** argv) {
  int plcs = 1000;
  double seconds = 5;
  int interval_ms = 100;
  bool with_broker = false;
  std::string frame = "1E";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plcs" && i + 1 < argc)
      plcs = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--interval-ms" && i + 1 < argc)
      interval_ms = std::atoi(argv[++i]);
    else if (a == "--broker")
      with_broker = true;
    else if (a == "--frame" && i + 1 < argc)
      frame = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: collect_bench [--plcs N] [--seconds S] [--interval-ms I] [--broker] "
                   "[--frame 1E|3E|4E]\n");
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ravodur_collect_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  sim::SimulatorOptions o;
  o.port = 0;
  o.frame = frame == "4E" ? sim::Frame::k4E : frame == "3E" ? sim::Frame::k3E : sim::Frame::k1E;
  o.plcs = plcs;
  sim::Simulator sim(o);
  sim.Start();
  std::unique_ptr<testing::Broker> broker;
  if (with_broker) broker = std::make_unique<testing::Broker>(dir.string());

  std::printf(
      "%d PLCs, a group of 10 words each every %d ms over %s (%.0f reads/s asked), %.1f s "
      "each after a warm-up\n",
      plcs, interval_ms, frame.c_str(), plcs * 1000.0 / interval_ms, seconds);
  const Figures alone = RunCollector(sim, plcs, seconds, interval_ms,
                                     (dir / "alone.sqlite").string(), nullptr, frame);
  Print("collector (SQLite)", alone, plcs);
  Figures both = alone;
  if (broker) {
    both = RunCollector(sim, plcs, seconds, interval_ms, (dir / "both.sqlite").string(),
                        broker.get(), frame);
    Print("collector (SQLite + MQTT)", both, plcs);
  }
  if (frame != "1E") {
    for (const bool monitor : {true, false}) {
      const WireCost w = MeasureWire(o.frame, monitor, 500);
      std::printf("a group of 10 scattered words, %-26s %.3f requests and %.1f bytes per read\n",
                  monitor ? "monitor registration:" : "multi-block reads:", w.requests_per_read,
                  w.bytes_per_read);
    }
  }
  // The control speaks 1E only.
  if (frame == "1E") {
    const Figures many = RunThreads(sim, plcs, seconds, interval_ms);
    Print("thread + Kerrow per PLC", many, plcs);
  }

  const double writer_per_row = both.rows ? both.writer_cpu / static_cast<double>(both.rows) : 0;
  const double minimal_per_row =
      MinimalSqliteCpuPerRow((dir / "minimal.sqlite").string(), both.rows,
                             static_cast<uint64_t>(plcs) * 10 * 1000 / interval_ms, plcs * 10);
  const double writer_ratio = minimal_per_row > 0 ? writer_per_row / minimal_per_row : 0;
  std::printf(
      "SQLite writer thread: %.2f us per row (%.1f %% of a core); a minimal program, same rows "
      "and batches: %.2f us per row; %.2fx\n",
      writer_per_row * 1e6, both.writer_cpu / both.seconds * 100, minimal_per_row * 1e6,
      writer_ratio);
  if (broker && both.messages > 0) {
    const double loop_share = (both.cpu / static_cast<double>(both.reads) -
                               alone.cpu / static_cast<double>(alone.reads)) *
                              static_cast<double>(both.reads) / static_cast<double>(both.messages);
    std::printf(
        "MQTT: %.2f us of the sink's thread per message (%.1f %% of a core), and %.2f us of the "
        "loop per message (making and queuing it)\n",
        both.mqtt_cpu / static_cast<double>(both.messages) * 1e6,
        both.mqtt_cpu / both.seconds * 100, loop_share * 1e6);
  }
  const double per_read = both.reads ? both.cpu / static_cast<double>(both.reads) * 1e6 : 0;
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf(
      "targets: loop <= 15 us CPU per read (%.2f: %s), no turn over 20 ms (%.1f ms: %s), no missed "
      "deadline (%llu: %s), writer <= 1.2x the minimal program (%.2fx: %s)\n",
      per_read, verdict(per_read <= 15), both.longest_turn * 1e3,
      verdict(both.longest_turn <= 0.02), static_cast<unsigned long long>(both.missed),
      verdict(both.missed == 0), writer_ratio, verdict(writer_ratio <= 1.2));
  sim.Stop();
  broker.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
