// CPU and time per read of each library path against a raw exchange of the
// very same bytes (sendto and recv on one socket, or send and recv on one
// connection) against the same simulator, in one run with repetitions
// interleaved, while a busy loop of ours holds another core: on an idle
// core the wake-up alone costs more than the library and hides its cost.
#include <netinet/tcp.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/loopback.h"
#include "ravodur/client.h"
#include "ravodur/kerrow.h"
#include "sim/simulator.h"
#include "tests/busy_cores.h"

namespace ravodur::bench {
namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Path {
  std::string name;
  sim::Frame frame;
  bool tcp;
  // Reads D100..D102 once; false on failure.
  std::function<bool()> read;
  std::vector<uint8_t> request;  // the bytes read sends, for the raw side
  size_t reply_size = 0;
  double cpu_target = 0, time_target = 0;  // 0: no worse than before
};

std::map<std::pair<sim::Frame, bool>, std::unique_ptr<sim::Simulator>> simulators;

uint16_t SimulatorPort(sim::Frame frame, bool tcp) {
  auto& s = simulators[{frame, tcp}];
  if (!s) {
    sim::SimulatorOptions o;
    o.port = 0;
    o.frame = frame;
    o.transport = tcp ? sim::Transport::kTcp : sim::Transport::kUdp;
    s = std::make_unique<sim::Simulator>(o);
    s->Start();
  }
  return s->port();
}

// One exchange of fixed bytes over a blocking socket: the baseline.
class Raw {
 public:
  Raw(uint16_t port, bool tcp, size_t reply_size) : tcp_(tcp), reply_size_(reply_size) {
    fd_ = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    if (tcp) {
      connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    to_ = to;
  }
  ~Raw() { close(fd_); }
  bool Exchange(const std::vector<uint8_t>& request, bool drain = false) {
    // The floor of a duplicate-safe design on one socket: one more call.
    if (drain) recv(fd_, buffer_, sizeof(buffer_), MSG_DONTWAIT);
    if (tcp_) {
      send(fd_, request.data(), request.size(), 0);
      size_t got = 0;
      while (got < reply_size_) {
        const ssize_t n = recv(fd_, buffer_ + got, sizeof(buffer_) - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    }
    sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
           sizeof(to_));
    return recv(fd_, buffer_, sizeof(buffer_), 0) > 0;
  }

 private:
  bool tcp_;
  size_t reply_size_;
  int fd_ = -1;
  sockaddr_in to_{};
  uint8_t buffer_[4096];
};

void RunRaw(::benchmark::State& state, const Path* p) {
  Raw raw(SimulatorPort(p->frame, p->tcp), p->tcp, p->reply_size);
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) {
    if (!raw.Exchange(p->request)) state.SkipWithError("raw exchange failed");
  }
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

// The raw exchange with a drain before each send: three calls, as the
// library's steady state.
void RunRawDrained(::benchmark::State& state, const Path* p) {
  Raw raw(SimulatorPort(p->frame, p->tcp), p->tcp, p->reply_size);
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) {
    if (!raw.Exchange(p->request, true)) state.SkipWithError("raw exchange failed");
  }
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

void RunPath(::benchmark::State& state, const Path* p) {
  const double cpu = ThreadCpuSeconds();
  for (auto _ : state) {
    if (!p->read()) state.SkipWithError("read failed");
  }
  state.counters["cpu_us"] =
      (ThreadCpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

std::vector<std::unique_ptr<Path>> paths;

// A Client path: its request bytes are taken from its own frame trace.
void AddClient(const std::string& name, Frame frame, Transport transport, double cpu_target) {
  auto p = std::make_unique<Path>();
  p->name = name;
  p->frame = static_cast<sim::Frame>(static_cast<int>(frame));
  p->tcp = transport == Transport::kTcp;
  p->cpu_target = cpu_target;
  ClientOptions o;
  o.port = SimulatorPort(p->frame, p->tcp);
  o.frame = frame;
  o.transport = transport;
  Path* raw = p.get();
  o.frame_trace = [raw](bool sent, std::span<const uint8_t> bytes, bool) {
    if (sent && raw->request.empty()) raw->request.assign(bytes.begin(), bytes.end());
    if (!sent && raw->reply_size == 0) raw->reply_size = bytes.size();
  };
  auto client = std::make_shared<Client>(o);
  client->ReadWords("D100", 3);
  auto quiet = std::make_shared<Client>([&] {
    ClientOptions q = o;
    q.frame_trace = nullptr;
    return q;
  }());
  p->read = [quiet] { return quiet->ReadWords("D100", 3).size() == 3; };
  paths.push_back(std::move(p));
}

void AddKerrow(const std::string& name, int32_t myport, double time_target, double cpu_target) {
  auto p = std::make_unique<Path>();
  p->name = name;
  p->frame = sim::Frame::k1E;
  p->tcp = false;
  p->time_target = time_target;
  p->cpu_target = cpu_target;
  auto k = std::make_shared<Kerrow>();
  k->AcpuWait(1);
  k->InitUDP("127.0.0.1", SimulatorPort(p->frame, false), myport);
  k->ReadWordCmd("D100", 3);
  const std::string tx = k->TxStr();
  for (size_t i = 0; i + 1 < tx.size(); i += 2)
    p->request.push_back(static_cast<uint8_t>(std::stoi(tx.substr(i, 2), nullptr, 16)));
  p->reply_size = k->RxStr().size() / 2;
  p->read = [k] { return k->ReadWordCmd("D100", 3) == 1; };
  paths.push_back(std::move(p));
}

}  // namespace
}  // namespace ravodur::bench

int main(int argc, char** argv) {
  using namespace ravodur;
  using namespace ravodur::bench;
  // Targets: CPU per read against raw; 0 where the goal is "no worse than
  // before" (compare with an earlier run).
  AddKerrow("Kerrow ReadWordCmd 1E UDP myport 0", 0, 1.2, 1.3);
  {
    uint16_t fixed = 0;
    close(BoundSocket(fixed));  // a port that was free a moment ago
    AddKerrow("Kerrow ReadWordCmd 1E UDP fixed myport", fixed, 0, 0);
  }
  AddClient("Client 1E UDP local port 0", Frame::k1E, Transport::kUdp, 1.2);
  AddClient("Client 3E UDP local port 0", Frame::k3E, Transport::kUdp, 1.2);
  AddClient("Client 4E UDP", Frame::k4E, Transport::kUdp, 0);
  AddClient("Client 3E TCP", Frame::k3E, Transport::kTcp, 0);
  ::benchmark::RegisterBenchmark("raw+drain/Client 3E UDP local port 0", RunRawDrained,
                                 paths[3].get())
      ->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  for (const auto& p : paths) {
    ::benchmark::RegisterBenchmark(("raw/" + p->name).c_str(), RunRaw, p.get())
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
    ::benchmark::RegisterBenchmark(p->name.c_str(), RunPath, p.get())
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
  }
  // The other core busy (the simulator and this thread share what is left).
  testing::BusyCores busy(1);
  return RunAndReport(argc, argv, [](const MedianCollector& r) {
    std::printf(
        "\nPer read, median of the repetitions, against the raw exchange of the same "
        "bytes (one core held by a busy loop):\n");
    for (const auto& p : paths) {
      const std::string raw = "raw/" + p->name;
      if (!r.medians.count(raw) || !r.medians.count(p->name)) continue;
      const double cpu = r.counters.at(p->name + "/cpu_us");
      const double raw_cpu = r.counters.at(raw + "/cpu_us");
      std::printf("%-36s time %.3f x (%.1f / %.1f us)", p->name.c_str(),
                  r.medians.at(p->name) / r.medians.at(raw), r.medians.at(p->name) / 1e3,
                  r.medians.at(raw) / 1e3);
      if (p->time_target > 0) std::printf(" target <= %.1f", p->time_target);
      std::printf("; CPU %.3f x (%.2f / %.2f us)", cpu / raw_cpu, cpu, raw_cpu);
      if (p->cpu_target > 0) std::printf(" target <= %.1f", p->cpu_target);
      std::printf("\n");
    }
    const std::string drained = "raw+drain/Client 3E UDP local port 0";
    const std::string raw = "raw/Client 3E UDP local port 0";
    if (r.counters.count(drained + "/cpu_us") && r.counters.count(raw + "/cpu_us")) {
      std::printf("raw with a drain before each send (3 calls) / raw: CPU %.3f x (%.2f us)\n",
                  r.counters.at(drained + "/cpu_us") / r.counters.at(raw + "/cpu_us"),
                  r.counters.at(drained + "/cpu_us"));
    }
  });
}
