// Loopback helpers for the benchmarks: a responder that answers every
// datagram with fixed bytes from a blocking socket, and a blocking client.
#ifndef RAVODUR_BENCH_LOOPBACK_H_
#define RAVODUR_BENCH_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace ravodur::bench {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int BoundSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Answers every datagram with reply, as fast as a blocking socket allows.
class RawResponder {
 public:
  explicit RawResponder(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    fd_ = BoundSocket(port_);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(2048);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        if (recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
          continue;
        sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~RawResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request and its reply over a blocking socket: the raw baseline.
class RawClient {
 public:
  explicit RawClient(uint16_t server_port) : to_(Loopback(server_port)) {
    uint16_t ignored = 0;
    fd_ = BoundSocket(ignored);
  }
  ~RawClient() { close(fd_); }
  size_t Exchange(const std::vector<uint8_t>& request) {
    sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
           sizeof(to_));
    return static_cast<size_t>(recv(fd_, buffer_, sizeof(buffer_), 0));
  }

 private:
  sockaddr_in to_;
  int fd_ = -1;
  uint8_t buffer_[2048];
};

// A 3-word read of D100 and its reply: the sizes every comparison uses.
inline const std::vector<uint8_t> kReadRequest = {0x01, 0xFF, 0x04, 0x00, 0x64, 0x00,
                                                  0x00, 0x00, 0x20, 0x44, 0x03, 0x00};
inline const std::vector<uint8_t> kReadReply = {0x81, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};

// Initializes Google Benchmark with the repetitions of the benchmarks
// interleaved at random, so that drift of the machine hits both sides of a
// comparison alike. Flags on the command line still win.
inline void InitializeInterleaved(int argc, char** argv) {
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  ::benchmark::Initialize(&n, args.data());
}

class MedianCollector;

// Runs the benchmarks with interleaved repetitions, then lets report print
// the ratios from the medians.
int RunAndReport(int argc, char** argv, void (*report)(const MedianCollector&));

// Collects the median real time of each benchmark, for the ratios printed at
// the end of a run.
class MedianCollector : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        cpu_medians[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
      for (const auto& [name, counter] : r.counters)
        if (r.aggregate_name == "median" || r.aggregate_name.empty())
          counters[r.run_name.function_name + "/" + name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> cpu_medians;
  std::map<std::string, double> counters;
};

inline int RunAndReport(int argc, char** argv, void (*report)(const MedianCollector&)) {
  InitializeInterleaved(argc, argv);
  MedianCollector reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  ::benchmark::Shutdown();
  return 0;
}

}  // namespace ravodur::bench

#endif  // RAVODUR_BENCH_LOOPBACK_H_
