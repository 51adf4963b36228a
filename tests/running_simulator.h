// A simulator serving on a kernel-chosen loopback port, for tests.
#ifndef RAVODUR_TESTS_RUNNING_SIMULATOR_H_
#define RAVODUR_TESTS_RUNNING_SIMULATOR_H_

#include <memory>

#include "sim/simulator.h"

namespace ravodur::testing {

inline sim::SimulatorOptions OnAnyPort() {
  sim::SimulatorOptions o;
  o.port = 0;
  return o;
}

inline std::unique_ptr<sim::Simulator> StartSimulator(sim::SimulatorOptions o = OnAnyPort()) {
  auto plc = std::make_unique<sim::Simulator>(std::move(o));
  plc->Start();
  return plc;
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_RUNNING_SIMULATOR_H_
