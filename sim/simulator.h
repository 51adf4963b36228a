// A PLC simulator that serves the 1E frame over UDP from one thread, with
// fault knobs for tests. Start it in-process on a kernel-chosen port:
//
//   sim::SimulatorOptions o;
//   o.port = 0;
//   sim::Simulator plc(o);
//   plc.Start();                 // serves on its own thread
//   ... aim a control at 127.0.0.1:plc.port() ...
//   plc.Stop();
#ifndef RAVODUR_SIM_SIMULATOR_H_
#define RAVODUR_SIM_SIMULATOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "sim/device_memory.h"
#include "sim/protocol.h"

namespace ravodur::sim {

struct SimulatorOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 5000;  // 0: chosen by the kernel
  Profile profile = DefaultProfile();
  // Each request and reply as hex, with its direction and peer. Not owned.
  std::ostream* trace = nullptr;
  // Device memory loaded at start and saved at stop and on request.
  std::string state_file;

  // Faults.
  double drop_rate = 0;      // share of requests left unanswered (0..1)
  uint32_t seed = 1;         // for the drop decisions
  int delay_ms = 0;          // each reply is sent this much later
  bool wrong_code = false;   // reply code one above the right one
  int end_code = -1;         // answer every request with this end code
  bool duplicate = false;    // send each reply twice
  bool stray_reply = false;  // send replies from another port
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and loads the state file. Throws std::runtime_error.
  void Open();
  // Open, then serve on a thread of the simulator's own.
  void Start();
  // Serve on the calling thread until RequestStop; saves the state at the end.
  void Run();
  // Stops the serving thread (if any) and saves the state.
  void Stop();

  // Async-signal-safe: for handlers of SIGINT/SIGTERM and SIGUSR1.
  void RequestStop();
  void RequestSave();

  // The address and port it listens on, once open: "127.0.0.1", 40123.
  std::string host() const { return options_.bind; }
  uint16_t port() const { return port_; }
  uint64_t requests() const { return requests_; }

  // Device memory, safe while the simulator serves.
  uint16_t Word(char letter, uint32_t index);
  void SetWord(char letter, uint32_t index, uint16_t value);
  bool Bit(char letter, uint32_t point);
  void SetBit(char letter, uint32_t point, bool on);
  void SaveState();

 private:
  struct Pending;
  void Serve();
  void SendReplies(std::vector<Pending>& due);
  void Trace(const char* direction, const void* peer, const std::vector<uint8_t>& bytes);

  SimulatorOptions options_;
  int fd_ = -1;
  int stray_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: 1 stop, 2 save
  uint16_t port_ = 0;
  std::mutex memory_mutex_;
  DeviceMemory memory_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> save_{false};
  uint32_t rng_;
  std::thread thread_;
};

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_SIMULATOR_H_
