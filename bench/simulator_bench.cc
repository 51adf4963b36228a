// The simulator's requests per second for 3-word reads against a raw UDP
// echo of the same sizes, one loopback client asking in turn.
#include <cstdio>

#include "bench/loopback.h"
#include "sim/simulator.h"

namespace ravodur::bench {
namespace {

void BM_RawEcho(::benchmark::State& state) {
  RawResponder echo(kReadReply);
  RawClient client(echo.port());
  for (auto _ : state) ::benchmark::DoNotOptimize(client.Exchange(kReadRequest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEcho)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void BM_SimulatorRead3(::benchmark::State& state) {
  sim::SimulatorOptions o;
  o.port = 0;
  sim::Simulator plc(o);
  plc.Start();
  RawClient client(plc.port());
  for (auto _ : state) {
    if (client.Exchange(kReadRequest) != kReadReply.size()) state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatorRead3)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
}  // namespace ravodur::bench

int main(int argc, char** argv) {
  return ravodur::bench::RunAndReport(argc, argv, [](const ravodur::bench::MedianCollector& r) {
    const auto& m = r.medians;
    if (m.count("BM_RawEcho") && m.count("BM_SimulatorRead3")) {
      // Requests per second are the inverse of the time per exchange.
      std::printf("simulator / raw echo requests per second (median): %.3f (target >= 0.8)\n",
                  m.at("BM_RawEcho") / m.at("BM_SimulatorRead3"));
    }
  });
}
