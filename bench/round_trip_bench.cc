// The control's round trip against a raw blocking UDP exchange of the same
// sizes, and the CPU a waiting command costs. With myport 0 each command
// sends from a fresh socket (no late or duplicated reply can reach it: the
// duplicate-safe path); with a fixed myport it keeps one socket.
#include <time.h>

#include <cstdio>
#include <string>

#include "bench/loopback.h"
#include "ravodur/kerrow.h"

namespace ravodur::bench {
namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_RawUdpRoundTrip(::benchmark::State& state) {
  RawResponder plc(kReadReply);
  RawClient client(plc.port());
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) ::benchmark::DoNotOptimize(client.Exchange(kReadRequest));
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RawUdpRoundTrip)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void ReadWordCmd3(::benchmark::State& state, int32_t myport) {
  RawResponder plc(kReadReply);
  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP("127.0.0.1", plc.port(), myport);
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) {
    if (k.ReadWordCmd("D100", 3) != 1) state.SkipWithError(k.UDPErrm().c_str());
  }
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

void BM_ReadWordCmd3(::benchmark::State& state) {
  ReadWordCmd3(state, 0);
}
BENCHMARK(BM_ReadWordCmd3)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ReadWordCmd3FixedPort(::benchmark::State& state) {
  uint16_t port = 0;
  close(BoundSocket(port));  // a port that was free a moment ago
  ReadWordCmd3(state, port);
}
BENCHMARK(BM_ReadWordCmd3FixedPort)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

// A command waiting 2 s for a reply that never comes: its thread should sleep.
void BM_UnansweredWaitCpu(::benchmark::State& state) {
  uint16_t port = 0;
  const int silent = BoundSocket(port);
  Kerrow k;
  k.AcpuWait(1);  // a 2 s wait
  k.InitUDP("127.0.0.1", port, 0);
  double cpu = 0;
  for (auto _ : state) {
    const double before = ThreadCpuSeconds();
    k.ReadWordCmd("D100", 3);
    cpu += ThreadCpuSeconds() - before;
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  close(silent);
}
BENCHMARK(BM_UnansweredWaitCpu)->Iterations(1)->UseRealTime()->Unit(::benchmark::kMillisecond);

}  // namespace
}  // namespace ravodur::bench

int main(int argc, char** argv) {
  return ravodur::bench::RunAndReport(argc, argv, [](const ravodur::bench::MedianCollector& r) {
    const auto& m = r.medians;
    const auto& c = r.counters;
    const struct {
      const char* name;
      const char* label;
      double time_target, cpu_target;
    } paths[] = {
        {"BM_ReadWordCmd3", "duplicate-safe (myport 0, a fresh socket each)", 1.3, 1.5},
        {"BM_ReadWordCmd3FixedPort", "fixed myport (one socket)", 1.2, 1.3},
    };
    for (const auto& p : paths) {
      const std::string cpu = std::string(p.name) + "/cpu_us";
      if (m.count("BM_RawUdpRoundTrip") && m.count(p.name)) {
        std::printf("ReadWordCmd %s / raw round trip (median): %.3f (target <= %.1f)\n", p.label,
                    m.at(p.name) / m.at("BM_RawUdpRoundTrip"), p.time_target);
      }
      if (c.count("BM_RawUdpRoundTrip/cpu_us") && c.count(cpu)) {
        std::printf(
            "ReadWordCmd %s / raw CPU per exchange: %.3f (%.2f us / %.2f us, "
            "target <= %.1f)\n",
            p.label, c.at(cpu) / c.at("BM_RawUdpRoundTrip/cpu_us"), c.at(cpu),
            c.at("BM_RawUdpRoundTrip/cpu_us"), p.cpu_target);
      }
    }
    if (r.counters.count("BM_UnansweredWaitCpu/cpu_ms")) {
      std::printf("CPU of a 2 s unanswered wait: %.2f ms (target < 20)\n",
                  r.counters.at("BM_UnansweredWaitCpu/cpu_ms"));
    }
  });
}
