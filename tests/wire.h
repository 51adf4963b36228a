// One frame, code and transport of the client, and the simulator and client
// options that meet on it, for tests that run on every wire.
#ifndef RAVODUR_TESTS_WIRE_H_
#define RAVODUR_TESTS_WIRE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ravodur/client.h"
#include "sim/simulator.h"

namespace ravodur::testing {

struct Wire {
  Frame frame;
  Code code;
  Transport transport;
};

inline std::string WireName(const ::testing::TestParamInfo<Wire>& info) {
  const Wire& w = info.param;
  const char* frames[] = {"1E", "3E", "4E"};
  return std::string("F") + frames[static_cast<int>(w.frame)] +
         (w.code == Code::kAscii ? "Ascii" : "Binary") +
         (w.transport == Transport::kTcp ? "Tcp" : "Udp");
}

// A simulator of the wire on a kernel-chosen loopback port.
inline sim::SimulatorOptions SimFor(const Wire& w) {
  sim::SimulatorOptions o;
  o.port = 0;
  o.frame = static_cast<sim::Frame>(static_cast<int>(w.frame));
  o.code = w.code == Code::kAscii ? sim::Code::kAscii : sim::Code::kBinary;
  o.transport = w.transport == Transport::kTcp ? sim::Transport::kTcp : sim::Transport::kUdp;
  return o;
}

inline ClientOptions ClientFor(
    const Wire& w, uint16_t port,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  ClientOptions o;
  o.port = port;
  o.frame = w.frame;
  o.code = w.code;
  o.transport = w.transport;
  o.timeout = timeout;
  return o;
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_WIRE_H_
