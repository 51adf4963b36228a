// The collector at scale: N simulated PLCs (1,000 by default), a group of 10
// words each every 100 ms, polled from one thread with the SQLite sink on
// (and the MQTT sink, with --broker, on a mosquitto the benchmark starts),
// then the same load through a thread and a Kerrow control per PLC.
//
//   ./build/collect_bench [--plcs N] [--seconds S] [--interval-ms I] [--broker]
//
// Prints reads per second, CPU per read and as a share of one core (the
// collector's thread only: the simulator serves on its own), missed
// deadlines and resident memory per PLC, against the targets: no deadline
// missed, at most 25 % of one core.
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
                     const std::string& db_path, const testing::Broker* broker) {
  std::string toml;
  for (int i = 0; i < n; ++i)
    toml += "[[plc]]\nname = \"p" + std::to_string(i) +
            "\"\nport = " + std::to_string(plcs.port(i, 0)) +
            "\nframe = \"1E\"\n[[plc.group]]\ninterval_ms = " + std::to_string(interval_ms) +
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
    // A second to settle (sockets open, first batches), then the measure.
    std::atomic<bool> stop{false};
    c.Run(stop, 1.0);
    const auto start_stats = c.stats();
    const double cpu0 = ThreadCpuSeconds();
    const double writer0 = db.writer_cpu_seconds();
    c.Run(stop, seconds);
    // Run ends with the sinks' flush: the polling itself lasted `seconds`.
    f.seconds = seconds;
    f.cpu = ThreadCpuSeconds() - cpu0;
    db.Flush();
    f.writer_cpu = db.writer_cpu_seconds() - writer0;
    f.reads = c.stats().replies - start_stats.replies;
    f.failures = c.stats().failures - start_stats.failures;
    f.missed = c.stats().missed_deadlines - start_stats.missed_deadlines;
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

}  // namespace

int main(int argc, char** argv) {
  int plcs = 1000;
  double seconds = 5;
  int interval_ms = 100;
  bool with_broker = false;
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
    else {
      std::fprintf(stderr,
                   "usage: collect_bench [--plcs N] [--seconds S] [--interval-ms I] [--broker]\n");
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ravodur_collect_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  sim::SimulatorOptions o;
  o.port = 0;
  o.frame = sim::Frame::k1E;
  o.plcs = plcs;
  sim::Simulator sim(o);
  sim.Start();
  std::unique_ptr<testing::Broker> broker;
  if (with_broker) broker = std::make_unique<testing::Broker>(dir.string());

  std::printf("%d PLCs, a group of 10 words each every %d ms (%.0f reads/s asked), %.1f s each\n",
              plcs, interval_ms, plcs * 1000.0 / interval_ms, seconds);
  const Figures one =
      RunCollector(sim, plcs, seconds, interval_ms, (dir / "bench.sqlite").string(), broker.get());
  Print(with_broker ? "collector (SQLite + MQTT)" : "collector (SQLite)", one, plcs);
  const Figures many = RunThreads(sim, plcs, seconds, interval_ms);
  Print("thread + Kerrow per PLC", many, plcs);
  std::printf("collector's SQLite writer thread: %.1f %% of a core (%.2f us per read)\n",
              one.writer_cpu / one.seconds * 100, one.reads ? one.writer_cpu / one.reads * 1e6 : 0);
  const double share = one.cpu / one.seconds * 100;
  std::printf("targets: missed deadlines 0 (%s), collector CPU <= 25 %% of a core (%.1f %%: %s)\n",
              one.missed == 0 ? "met" : "MISSED", share, share <= 25 ? "met" : "MISSED");
  sim.Stop();
  broker.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
