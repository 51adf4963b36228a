// Late and duplicated replies: against a simulator that sends every reply
// twice, alternate reads of two addresses and count the successes that
// carry the other address's data, with the local port the system's choice
// (a fresh socket for every command) and with a fixed one.
#include <cstdio>
#include <cstdlib>

#include "bench/loopback.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"

namespace {

struct Tally {
  int ok = 0, wrong = 0, failed = 0;
  uint64_t drained = 0;
};

Tally Run(uint16_t plc_port, int32_t myport, int reads) {
  ravodur::Kerrow k;
  k.AcpuWait(1);
  k.InitUDP("127.0.0.1", plc_port, myport);
  Tally t;
  for (int i = 0; i < reads; ++i) {
    const int which = i % 2;
    if (k.ReadWordCmd(which == 0 ? "D0" : "D1", 1) != 1) {
      ++t.failed;
    } else if (k.ReadWord(1) == 1000 + which) {
      ++t.ok;
    } else {
      ++t.wrong;
    }
  }
  t.drained = k.GetDiagnostics().stale_drained;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 20000;
  ravodur::sim::SimulatorOptions o;
  o.port = 0;
  o.duplicate = true;
  ravodur::sim::Simulator plc(o);
  plc.Start();
  plc.SetWord('D', 0, 1000);
  plc.SetWord('D', 1, 1001);
  uint16_t fixed = 0;
  close(ravodur::bench::BoundSocket(fixed));
  for (const auto& [name, myport] : {std::pair{"myport 0 (fresh socket)", 0},
                                     std::pair{"fixed myport", static_cast<int>(fixed)}}) {
    const Tally t = Run(plc.port(), myport, reads);
    std::printf(
        "%-24s reads %d: right %d, another address's data %d, failed %d, duplicates "
        "drained %llu\n",
        name, reads, t.ok, t.wrong, t.failed, static_cast<unsigned long long>(t.drained));
  }
  plc.Stop();
  return 0;
}
