// The control's round trip against a raw blocking UDP exchange of the same
// sizes, and the CPU a waiting command costs.
#include <time.h>

#include <cstdio>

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

void BM_ReadWordCmd3(::benchmark::State& state) {
  RawResponder plc(kReadReply);
  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP("127.0.0.1", plc.port(), 0);
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) {
    if (k.ReadWordCmd("D100", 3) != 1) state.SkipWithError(k.UDPErrm().c_str());
  }
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadWordCmd3)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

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
    if (m.count("BM_RawUdpRoundTrip") && m.count("BM_ReadWordCmd3")) {
      std::printf("ReadWordCmd / raw round trip (median): %.3f (target <= 1.2)\n",
                  m.at("BM_ReadWordCmd3") / m.at("BM_RawUdpRoundTrip"));
    }
    const auto& c = r.counters;
    if (c.count("BM_RawUdpRoundTrip/cpu_us") && c.count("BM_ReadWordCmd3/cpu_us")) {
      std::printf("ReadWordCmd / raw CPU per exchange: %.3f (%.2f us / %.2f us, target <= 1.3)\n",
                  c.at("BM_ReadWordCmd3/cpu_us") / c.at("BM_RawUdpRoundTrip/cpu_us"),
                  c.at("BM_ReadWordCmd3/cpu_us"), c.at("BM_RawUdpRoundTrip/cpu_us"));
    }
    if (r.counters.count("BM_UnansweredWaitCpu/cpu_ms")) {
      std::printf("CPU of a 2 s unanswered wait: %.2f ms (target < 20)\n",
                  r.counters.at("BM_UnansweredWaitCpu/cpu_ms"));
    }
  });
}
