// A PLC simulator for tests and benchmarks: the MC protocol's 1E, 3E and 4E
// frames in binary or ASCII code, over UDP and TCP, with fault knobs. One
// thread and one epoll loop serve every endpoint of every simulated PLC.
// Start it in-process on a kernel-chosen port:
//
//   sim::SimulatorOptions o;
//   o.port = 0;
//   o.frame = sim::Frame::k3E;   // default: 1E, binary code, UDP
//   sim::Simulator plc(o);
//   plc.Start();                 // serves on its own thread
//   ... aim a client at 127.0.0.1:plc.port() ...
//   plc.Stop();
#ifndef RAVODUR_SIM_SIMULATOR_H_
#define RAVODUR_SIM_SIMULATOR_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/device_memory.h"
#include "sim/protocol.h"

namespace ravodur::sim {

enum class Transport { kUdp, kTcp };

struct Endpoint {
  Frame frame = Frame::k1E;
  Code code = Code::kBinary;
  Transport transport = Transport::kUdp;
  uint16_t port = 0;  // 0: chosen by the kernel
};

// An intelligent function module: its number as programs write it (U3E0:
// 0x3E0, the start I/O number divided by 16) and its buffer memory's words.
struct ModuleSpec {
  uint16_t module = 0;
  uint32_t words = 0;
};

// "1E binary udp", "4E ascii tcp".
std::string Describe(const Endpoint& endpoint);

struct SimulatorOptions {
  std::string bind = "127.0.0.1";
  // The first endpoint.
  uint16_t port = 5000;  // 0: chosen by the kernel
  Frame frame = Frame::k1E;
  Code code = Code::kBinary;
  Transport transport = Transport::kUdp;
  // Further endpoints, served on the same device memory.
  std::vector<Endpoint> more_endpoints;
  // Independent PLCs, each with its own memory and run state and each
  // serving every endpoint: PLC i on the endpoint's port + i (a port 0 is
  // chosen by the kernel for each).
  int plcs = 1;
  Profile profile = DefaultProfile();
  // The CPU family every PLC simulates (see Series); kIQR adds the iQ-R
  // devices and form.
  Series series = Series::kQL;
  // A remote password (3E/4E): every command but unlock and lock is
  // refused with C201 until a TCP connection, or a UDP sender (address and
  // port), has unlocked. Empty: none. Traces show it masked.
  std::string password;
  // Intelligent function modules with buffer memory, each PLC alike.
  std::vector<ModuleSpec> modules;
  // Each request and reply with its direction and peer (ASCII code as
  // text, binary as hex), connections opened and closed, run state
  // changes. Not owned.
  std::ostream* trace = nullptr;
  // Failed saves of the state file, reported as they happen. Not owned.
  std::ostream* errors = &std::cerr;
  // Device memory loaded at start and saved at stop and on request; one
  // PLC only.
  std::string state_file;

  // Faults, on every frame.
  double drop_rate = 0;     // share of requests left unanswered (0..1)
  uint32_t seed = 1;        // for the drop decisions
  int delay_ms = 0;         // each reply is sent this much later
  bool wrong_code = false;  // reply code (1E) or subheader (3E, 4E) one too high
  int end_code = -1;        // answer every request with this end code (1E: its low byte)
  bool duplicate = false;   // send each reply twice
  // Send each reply again, to whoever asked, just before the next reply of
  // its UDP endpoint or TCP connection: a late duplicate that is sure to
  // cross the next request.
  bool duplicate_late = false;
  bool stray_reply = false;  // send UDP replies from another port; a TCP reply cannot stray
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the state file and saves it straight back, so that a file that
  // cannot be written stops the start instead of losing the memory at the
  // end; then binds every endpoint. Throws Error (errno for a system call
  // that failed, errc::kPropertyFile for a state file that cannot be read,
  // errc::kHostNotFound for a bind address), or std::invalid_argument for
  // options that do not fit together.
  void Open();
  // Open, then serve on a thread of the simulator's own.
  void Start();
  // Serve on the calling thread until RequestStop; saves the state at the end.
  void Run();
  // Stops the serving thread (if any), closes every socket and connection
  // (its clients see the PLC go away) and saves the state. port() still
  // gives the ports it had; a Start after it binds them again (a port the
  // kernel chose is chosen anew).
  void Stop();

  // Async-signal-safe, from construction on: for handlers of SIGINT/SIGTERM
  // and SIGUSR1. A request made before Run is served at its start.
  void RequestStop();
  void RequestSave();

  // The address it listens on, and once open the port of an endpoint of a
  // PLC (the first endpoint of the first PLC by default).
  std::string host() const { return options_.bind; }
  uint16_t port() const { return port(0, 0); }
  uint16_t port(int plc, size_t endpoint) const;
  // The endpoints each PLC serves, with the ports of the given PLC.
  std::vector<Endpoint> endpoints(int plc = 0) const;
  int plcs() const { return static_cast<int>(plcs_.size()); }
  uint64_t requests() const { return requests_; }
  // Replies handed to a socket (a delayed one once its delay is over), so
  // that a test waits for one rather than sleeping.
  uint64_t replies_sent() const { return replies_sent_; }

  // Device memory of a PLC, safe while the simulator serves. Throw
  // std::out_of_range for an unknown device or PLC, or a point past the
  // device. A device of 32-bit values (LTN...) holds point n in its words
  // 2n (low) and 2n + 1 to Word and SetWord; Dword reads the point.
  uint16_t Word(std::string_view device, uint32_t index, int plc = 0);
  void SetWord(std::string_view device, uint32_t index, uint16_t value, int plc = 0);
  bool Bit(std::string_view device, uint32_t point, int plc = 0);
  void SetBit(std::string_view device, uint32_t point, bool on, int plc = 0);
  uint16_t Word(char letter, uint32_t index) { return Word(std::string_view(&letter, 1), index); }
  void SetWord(char letter, uint32_t index, uint16_t value) {
    SetWord(std::string_view(&letter, 1), index, value);
  }
  bool Bit(char letter, uint32_t point) { return Bit(std::string_view(&letter, 1), point); }
  void SetBit(char letter, uint32_t point, bool on) {
    SetBit(std::string_view(&letter, 1), point, on);
  }
  RunState run_state(int plc = 0);
  // A 32-bit value of a device that holds them (LTN, LSTN, LCN, LZ).
  uint32_t Dword(std::string_view device, uint32_t point, int plc = 0);
  void SetDword(std::string_view device, uint32_t point, uint32_t value, int plc = 0);
  // A word of a configured module's buffer memory; std::out_of_range for
  // another module or an address past it.
  uint16_t BufferWord(uint16_t module, uint32_t address, int plc = 0);
  void SetBufferWord(uint16_t module, uint32_t address, uint16_t value, int plc = 0);
  // Writes the state file (if any). Throws ravodur::Error.
  void SaveState();

 private:
  using SteadyClock = std::chrono::steady_clock;

  // An endpoint of a PLC, bound.
  struct Pending;
  struct Socket {
    int fd = -1;
    Endpoint endpoint;
    int plc = 0;
    std::vector<Pending> late;  // duplicate_late: the last reply sent
    // Remote password unlocks, by sender address and port.
    std::map<std::string, Session> senders;
  };
  // A TCP connection to a listening Socket.
  struct Connection {
    int fd = -1;
    size_t socket = 0;
    sockaddr_storage peer{};
    std::vector<uint8_t> in;    // received, not yet a whole request
    std::vector<uint8_t> out;   // replies the kernel has not taken yet
    bool broken = false;        // a send failed: closed once the reading is done
    bool ending = false;        // nothing more can be framed: closed once its replies are out
    std::vector<Pending> late;  // duplicate_late: the last reply sent
    Session session;            // its remote password unlock
  };
  // A reply on its way: at once, or later with a delay.
  struct Pending {
    SteadyClock::time_point due;
    size_t socket = 0;
    uint64_t connection = 0;  // 0 over UDP
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    std::vector<uint8_t> bytes;
  };

  Plc& PlcAt(int plc);
  void Serve();
  void SaveAndReport();
  void ReadDatagrams(size_t socket, std::vector<uint8_t>& buffer);
  void Accept(size_t socket);
  void ReadStream(uint64_t id, std::vector<uint8_t>& buffer);
  void FlushStream(uint64_t id);
  void Close(uint64_t id, const char* why);
  void CloseIfEnded(uint64_t id);
  // After the serving thread ends: every connection and socket.
  void CloseEndpoints();
  void Answer(size_t socket, uint64_t connection, const sockaddr_storage& peer, socklen_t peer_len,
              const uint8_t* request, size_t size);
  void Deliver(const Pending& reply);
  void Send(const Pending& reply);
  void Watch(int fd, uint32_t events, uint64_t tag, int op);
  void Trace(const char* what, const sockaddr_storage& peer, const uint8_t* bytes, size_t size,
             Code code);

  SimulatorOptions options_;
  std::vector<std::unique_ptr<Plc>> plcs_;
  std::vector<Endpoint> endpoints_;  // as asked, per PLC
  std::vector<Socket> sockets_;      // bound, PLC by PLC
  std::unordered_map<uint64_t, Connection> connections_;
  uint64_t next_connection_ = 1;
  std::deque<Pending> delayed_;
  bool open_ = false;
  int epoll_fd_ = -1;
  int stray_fd_ = -1;
  // The connection whose requests are being answered together: their
  // replies gather in its out buffer and leave in one send.
  uint64_t gathering_ = 0;
  bool gathering_on_ = false;
  int wake_fd_ = -1;  // eventfd: written by RequestStop and RequestSave
  std::mutex memory_mutex_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> replies_sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> save_{false};
  uint32_t rng_;
  std::thread thread_;
};

}  // namespace ravodur::sim

#endif  // RAVODUR_SIM_SIMULATOR_H_
