// The typed client against raw exchanges of the same sizes (3E binary over
// UDP and TCP), against the control, pipelined 4E against one-at-a-time 3E
// on the simulator, and the decoding of a 960-word reply.
#include <netinet/tcp.h>

#include <cstdio>

#include "bench/loopback.h"
#include "frame/device.h"
#include "frame/mc_data.h"
#include "frame/mc_request.h"
#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"

namespace ravodur::bench {
namespace {

// 3E binary: a 3-word read of D100 and its reply.
const std::vector<uint8_t> k3ERequest = {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00,
                                         0x0C, 0x00, 0x04, 0x00, 0x01, 0x04, 0x00,
                                         0x00, 0x64, 0x00, 0x00, 0xA8, 0x03, 0x00};
const std::vector<uint8_t> k3EReply = {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x08, 0x00,
                                       0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};

// Answers every request of the raw size on a TCP connection with reply.
class TcpResponder {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
  // port_. The thread accepts a single connection and serves it until the peer closes or recv
  // fails.
  explicit TcpResponder(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 4);
    // The thread captures this, so the responder must outlive it; the destructor joins before the
    // members go away.
    thread_ = std::thread([this] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      uint8_t buf[64];
      size_t have = 0;
      for (;;) {
        // Each recv asks only for what is still missing from one request, so bytes of the next
        // request never land in buf. For example, reads of 10 and then 11 bytes bring have to the
        // request's full size; the reply is then sent and have restarts at 0.
        const ssize_t n = recv(fd, buf + have, k3ERequest.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have < k3ERequest.size()) continue;
        have = 0;
        send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      close(fd);
    });
  }
  // Shutting down the listener wakes an accept that is still blocked. A thread that has accepted a
  // connection only leaves once its peer closes, so clients must be destroyed before the
  // responder.
  ~TcpResponder() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Fields not set here keep their ClientOptions defaults.
ClientOptions Options(uint16_t port, Frame frame, Transport transport) {
  ClientOptions o;
  o.port = port;
  o.frame = frame;
  o.transport = transport;
  return o;
}

// This is the baseline that main divides BM_ClientUdp3E's median by.
void BM_RawUdp3E(::benchmark::State& state) {
  RawResponder plc(k3EReply);
  RawClient client(plc.port());
  // DoNotOptimize keeps each exchange's result alive, so the call can't be dropped.
  for (auto _ : state) ::benchmark::DoNotOptimize(client.Exchange(k3ERequest));
}
BENCHMARK(BM_RawUdp3E)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ClientUdp3E(::benchmark::State& state) {
  RawResponder plc(k3EReply);
  Client client(Options(plc.port(), Frame::k3E, Transport::kUdp));
  for (auto _ : state) ::benchmark::DoNotOptimize(client.ReadWords("D100", 3));
}
BENCHMARK(BM_ClientUdp3E)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void BM_KerrowUdp1E(::benchmark::State& state) {
  RawResponder plc(kReadReply);
  Kerrow k;
  k.AcpuWait(1);
  k.InitUDP("127.0.0.1", plc.port(), 0);
  for (auto _ : state) ::benchmark::DoNotOptimize(k.ReadWordCmd("D100", 3));
}
BENCHMARK(BM_KerrowUdp1E)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawTcp3E(::benchmark::State& state) {
  TcpResponder plc(k3EReply);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(plc.port());
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const int on = 1;
  // TCP_NODELAY is set on both ends, so Nagle's algorithm doesn't hold back the small request or
  // reply.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  uint8_t buf[64];
  for (auto _ : state) {
    send(fd, k3ERequest.data(), k3ERequest.size(), MSG_NOSIGNAL);
    size_t have = 0;
    // Reading repeats until the reply's full size has arrived, since TCP may split it. If the
    // connection closes (n <= 0), the iteration ends with a partial reply.
    while (have < k3EReply.size()) {
      const ssize_t n = recv(fd, buf + have, sizeof(buf) - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
  }
  close(fd);
}
BENCHMARK(BM_RawTcp3E)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ClientTcp3E(::benchmark::State& state) {
  // plc is declared before client, so client is destroyed first, and its closing connection lets
  // the responder's thread finish.
  TcpResponder plc(k3EReply);
  Client client(Options(plc.port(), Frame::k3E, Transport::kTcp));
  for (auto _ : state) ::benchmark::DoNotOptimize(client.ReadWords("D100", 3));
}
BENCHMARK(BM_ClientTcp3E)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime();

// Against the simulator over TCP: 32 reads, one at a time with 3E, or in
// flight together with 4E. Items are reads.
void RunSimulatorReads(::benchmark::State& state, Frame frame) {
  sim::SimulatorOptions o;
  o.port = 0;
  // Only k4E maps to the simulator's 4E; every other frame gets 3E.
  o.frame = frame == Frame::k4E ? sim::Frame::k4E : sim::Frame::k3E;
  o.transport = sim::Transport::kTcp;
  sim::Simulator plc(o);
  plc.Start();
  Client client(Options(plc.port(), frame, Transport::kTcp));
  std::vector<std::pair<std::string, size_t>> areas;
  // This gives 32 areas, D0, D10, ..., D310, each three words.
  for (int i = 0; i < 32; ++i) areas.push_back({"D" + std::to_string(10 * i), 3});
  for (auto _ : state) ::benchmark::DoNotOptimize(client.ReadWordsMany(areas));
  // With 32 reads per iteration, the report shows reads per second.
  state.SetItemsProcessed(state.iterations() * 32);
  plc.Stop();
}
void BM_Sim3EOneAtATime(::benchmark::State& state) {
  RunSimulatorReads(state, Frame::k3E);
}
BENCHMARK(BM_Sim3EOneAtATime)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
void BM_Sim4EPipelined32(::benchmark::State& state) {
  RunSimulatorReads(state, Frame::k4E);
}
BENCHMARK(BM_Sim4EPipelined32)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Decoding a 960-word 3E binary reply's data, apart from the network.
void BM_Decode960Words(::benchmark::State& state) {
  frame::FrameOptions o;
  const auto request =
      frame::EncodeBatchRead(o, {frame::FindDevice("D"), 0}, frame::Unit::kWord, 960).value();
  // 960 words take 1920 bytes; each byte holds its index mod 256.
  std::vector<uint8_t> data(2 * 960);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // The expect from encoding is what DecodeWords checks the data against.
  for (auto _ : state) ::benchmark::DoNotOptimize(frame::DecodeWords(request.expect, data));
}
// This benchmark has no UseRealTime, because main reads its CPU-time median.
BENCHMARK(BM_Decode960Words)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace ravodur::bench

int main(int argc, char** argv) {
  return ravodur::bench::RunAndReport(argc, argv, [](const ravodur::bench::MedianCollector& r) {
    const auto& m = r.medians;
    const auto ratio = [&](const char* a, const char* b, const char* what, double target) {
      // A ratio is printed only when both benchmarks ran, for example when a filter skipped one of
      // them.
      if (m.count(a) && m.count(b))
        std::printf("%s: %.3f (target <= %.2f)\n", what, m.at(a) / m.at(b), target);
    };
    ratio("BM_ClientUdp3E", "BM_RawUdp3E", "Client 3E UDP / raw UDP (median)", 1.25);
    ratio("BM_ClientUdp3E", "BM_KerrowUdp1E", "Client 3E UDP / Kerrow ReadWordCmd (median)", 1.1);
    ratio("BM_ClientTcp3E", "BM_RawTcp3E", "Client 3E TCP / raw TCP (median)", 1.25);
    // Both benchmarks do 32 reads per iteration, so the 3E time divided by the 4E time is the
    // reads-per-second gain. For example, 320 us / 40 us = 8.
    if (m.count("BM_Sim3EOneAtATime") && m.count("BM_Sim4EPipelined32")) {
      std::printf(
          "4E pipelined (32 in flight) / 3E one at a time, reads per second: %.2f "
          "(target >= 5)\n",
          m.at("BM_Sim3EOneAtATime") / m.at("BM_Sim4EPipelined32"));
    }
    // 960 words are 9.6 hundreds. A median of 15000 gives 15000 / 9.6 / 1000 = 1.5625, the
    // microseconds printed.
    if (r.cpu_medians.count("BM_Decode960Words")) {
      std::printf("decode per 100 words (CPU time): %.3f us (target < 2)\n",
                  r.cpu_medians.at("BM_Decode960Words") / 9.6 / 1000);
    }
  });
}
