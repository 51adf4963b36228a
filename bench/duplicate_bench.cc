// Late and duplicated replies: a relay in front of the simulator sends every
// reply again after a random delay of 0-3 ms, with both cores held by busy
// loops of ours, while each face reads many addresses in turn (each holding
// its own value); it counts the successes that carry another address's data.
// A fixed local port (one socket) is the reference that shows the copies do
// cross later requests. Another face is one more row of kFaces.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"
#include "tests/busy_cores.h"
#include "tests/copying_relay.h"

namespace {

using namespace ravodur;

constexpr int kAddresses = 97;

uint16_t ValueAt(int address) {
  return static_cast<uint16_t>(1000 + address);
}

struct Tally {
  int right = 0, wrong = 0, failed = 0;
};

// Reads one word; false when the read failed.
using ReadOne = std::function<bool(int address, uint16_t& value)>;

Tally ReadInTurn(const ReadOne& read, int reads) {
  Tally t;
  for (int i = 0; i < reads; ++i) {
    const int address = (i * 7) % kAddresses;
    uint16_t value = 0;
    if (!read(address, value)) {
      ++t.failed;
    } else if (value == ValueAt(address)) {
      ++t.right;
    } else {
      ++t.wrong;
    }
  }
  return t;
}

Tally ClientReads(Frame frame, uint16_t port, uint16_t local, int reads) {
  ClientOptions o;
  o.port = port;
  o.frame = frame;
  o.local_port = local;
  o.timeout = std::chrono::milliseconds(1000);
  Client client(o);
  return ReadInTurn(
      [&](int address, uint16_t& value) {
        try {
          value = client.ReadWords("D" + std::to_string(address), 1).at(0);
          return true;
        } catch (const PlcError&) {
          return false;
        }
      },
      reads);
}

struct Face {
  const char* name;
  sim::Frame frame;
  std::function<Tally(uint16_t port, int reads)> run;
};

const Face kFaces[] = {
    {"Kerrow ReadWordCmd 1E, myport 0", sim::Frame::k1E,
     [](uint16_t port, int reads) {
       Kerrow k;
       k.AcpuWait(0.5);
       k.InitUDP("127.0.0.1", port, 0);
       return ReadInTurn(
           [&](int address, uint16_t& value) {
             if (k.ReadWordCmd("D" + std::to_string(address), 1) != 1) return false;
             value = static_cast<uint16_t>(k.ReadWord(1));
             return true;
           },
           reads);
     }},
    {"Client 1E UDP, local port 0", sim::Frame::k1E,
     [](uint16_t port, int reads) { return ClientReads(Frame::k1E, port, 0, reads); }},
    {"Client 3E UDP, local port 0", sim::Frame::k3E,
     [](uint16_t port, int reads) { return ClientReads(Frame::k3E, port, 0, reads); }},
    {"reference: Client 3E UDP, fixed port", sim::Frame::k3E,
     [](uint16_t port, int reads) {
       return ClientReads(Frame::k3E, port, testing::ClosedPort(), reads / 10);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::printf(
      "every reply sent again 0-3 ms later, %d addresses read in turn, both cores "
      "busy\n",
      kAddresses);
  for (const Face& face : kFaces) {
    sim::SimulatorOptions o;
    o.port = 0;
    o.frame = face.frame;
    sim::Simulator plc(o);
    plc.Start();
    for (int a = 0; a < kAddresses; ++a) plc.SetWord('D', a, ValueAt(a));
    testing::RelayOptions r;
    r.copy_max = std::chrono::microseconds(3000);
    r.bound = std::chrono::microseconds(5000);
    testing::CopyingRelay relay(plc.port(), r);
    Tally t;
    int copies = 0, past = 0;
    {
      testing::BusyCores busy;
      const auto start = std::chrono::steady_clock::now();
      t = face.run(relay.port(), reads);
      copies = relay.copies();
      past = relay.copies_past_bound();
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf(
          "%-40s reads %6d: right %6d, another address's data %5d, failed %d "
          "(%.1f s; copies %d, %d of them sent 5 ms or more late)\n",
          face.name, t.right + t.wrong + t.failed, t.right, t.wrong, t.failed, s, copies, past);
    }
    plc.Stop();
  }
  return 0;
}
