// The collector's web view under load:
//
// 1. History: one tag's 1,000,000 samples (10 Hz, 27.8 hours, among
//    --tags tags recorded together) in a file written by the collector's
//    SQLite sink, reduced to 1,000 columns: the first query (a fresh
//    reader) and the median of five more. Target: under 100 ms.
// 2. Live: --plcs simulated PLCs (1,000) with 10 tags each read every
//    100 ms, polled with the web view on (its sink and HTTP endpoint), for
//    --seconds (10) without a page and again with one open (an event
//    stream read by curl, a process of its own). Measured: the CPU of
//    every thread of this process but the simulator's. Target: the page
//    open costs at most 5 % of a core more.
//
//   ./build/web_bench [--plcs N] [--seconds S] [--tags T] [--samples N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "collect/collector.h"
#include "collect/history.h"
#include "collect/http_endpoint.h"
#include "collect/live_board.h"
#include "collect/metrics.h"
#include "collect/sqlite_sink.h"
#include "collect/web_view.h"
#include "sim/simulator.h"

namespace {

using namespace ravodur;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::set<int> Threads() {
  std::set<int> tids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    tids.insert(std::stoi(e.path().filename().string()));
  return tids;
}

// CPU seconds of this process's threads, but those of skip.
double CpuOfThreads(const std::set<int>& skip) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int tid : Threads()) {
    if (skip.count(tid)) continue;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
      const size_t space = text.find(' ', at);
      fields.push_back(text.substr(at, space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    // utime and stime: fields 14 and 15 of stat, 12 and 13 after the name.
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

void History(const std::string& path, int tags, int samples) {
  {
    collect::SqliteSink sink(path);
    std::vector<std::string> names;
    for (int t = 0; t < tags; ++t) names.push_back("t" + std::to_string(t));
    const std::string plc = "p";
    std::vector<collect::Sample> batch;
    const double t0 = Seconds();
    for (int i = 0; i < samples; ++i) {
      for (int t = 0; t < tags; ++t) {
        // A slow wave with a spike every 100,000 samples.
        const double v = (i % 100'000 == 50'000) ? 1e6 : (i % 1000) * 0.1 + t;
        batch.push_back({int64_t(1'700'000'000'000'000) + int64_t(i) * 100'000, &plc,
                         &names[size_t(t)], v, collect::Quality::kGood, &names[size_t(t)], 0, 1});
      }
      if (batch.size() >= 10'000) {
        sink.Write(batch);
        batch.clear();
      }
    }
    sink.Write(batch);
    sink.Flush();
    std::printf("history: wrote %d samples of each of %d tags in %.1f s\n", samples, tags,
                Seconds() - t0);
  }
  const int64_t from = 1'700'000'000'000'000, to = from + int64_t(samples) * 100'000;
  std::vector<double> times;
  for (int run = 0; run < 6; ++run) {
    collect::HistoryReader reader(path);  // a fresh connection: no cache of SQLite's
    const double t0 = Seconds();
    const auto h = reader.Query("p", "t0", from, to, 1000);
    times.push_back(Seconds() - t0);
    if (run == 0) {
      uint64_t n = 0;
      double top = 0;
      for (const auto& c : h->filled) {
        n += c.good;
        top = std::max(top, c.max);
      }
      std::printf("history: %zu columns, %llu samples, highest %.0f (the spikes)\n",
                  h->filled.size(), static_cast<unsigned long long>(n), top);
    }
  }
  const double first = times[0];
  std::sort(times.begin() + 1, times.end());
  const double median = times[3];
  std::printf(
      "history query, 1,000,000 samples to 1,000 columns: first %.1f ms, median %.1f ms "
      "(target < 100 ms: %s)\n",
      first * 1e3, median * 1e3, std::max(first, median) < 0.1 ? "met" : "MISSED");
}

pid_t StartCurl(int port) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/events";
    execl("/usr/bin/curl", "curl", "-s", "-N", "-o", "/dev/null", url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void Live(int plcs, double seconds) {
  sim::SimulatorOptions o;
  o.port = 0;
  o.frame = sim::Frame::k1E;
  o.plcs = plcs;
  sim::Simulator sim(o);
  const std::set<int> before = Threads();
  sim.Start();
  std::set<int> skip = Threads();
  for (int tid : before) skip.erase(tid);  // the simulator's threads only
  std::string toml;
  for (int i = 0; i < plcs; ++i)
    toml += "[[plc]]\nname = \"p" + std::to_string(i) +
            "\"\nport = " + std::to_string(sim.port(i, 0)) +
            "\nframe = \"1E\"\n[[plc.group]]\ninterval_ms = 100\ntags = [{ name = \"w\", "
            "address = \"D0\", count = 10 }]\n";
  collect::Collector c(collect::ParseConfig(toml, "bench.toml"));
  collect::LiveBoard live(c.config());
  c.AddSink(&live);
  collect::MetricsBoard board;
  c.SetMetricsBoard(&board);
  collect::WebView web(&live, nullptr, "bench");
  collect::HttpEndpoint http(board, {}, "127.0.0.1", 0, &web);
  std::atomic<bool> stop{false};
  c.Run(stop, 2.0);  // sockets open, first replies
  auto phase = [&](const char* name) {
    const uint64_t samples = c.stats().samples;
    const double cpu0 = CpuOfThreads(skip), t0 = Seconds();
    c.Run(stop, seconds);
    const double share = (CpuOfThreads(skip) - cpu0) / (Seconds() - t0) * 100;
    std::printf("live, %-24s %6.1f %% of a core, %.0f samples/s\n", name, share,
                (c.stats().samples - samples) / seconds);
    return share;
  };
  const double without = phase("no page open:");
  const pid_t curl = StartCurl(http.port());
  const double with = phase("a page's stream open:");
  kill(curl, SIGTERM);
  waitpid(curl, nullptr, 0);
  const double again = phase("no page open again:");
  const double cost = with - (without + again) / 2;
  std::printf(
      "live updates for %d PLCs x 10 tags at 10 Hz cost %.1f %% of a core (target <= 5 %%: "
      "%s)\n",
      plcs, cost, cost <= 5 ? "met" : "MISSED");
  sim.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int plcs = 1000, tags = 4, samples = 1'000'000;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plcs" && i + 1 < argc)
      plcs = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--tags" && i + 1 < argc)
      tags = std::atoi(argv[++i]);
    else if (a == "--samples" && i + 1 < argc)
      samples = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: web_bench [--plcs N] [--seconds S] [--tags T] [--samples N]\n");
      return 2;
    }
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("ravodur_web_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  History((dir / "history.sqlite").string(), tags, samples);
  std::filesystem::remove_all(dir);
  Live(plcs, seconds);
  return 0;
}
