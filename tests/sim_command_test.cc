// ravodur sim as a program: its endpoints and PLCs, and how it keeps its
// state file (refusing one it cannot write, reporting a failed save at
// once, surviving a save signal while it loads).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "tests/run_program.h"
#include "tests/sim_client.h"

namespace ravodur {
namespace {

using sim::Code;
using testing::Show;
using testing::Wire;

// The simulator binary's path comes from a build-time macro; every Spawned child runs it.
const std::string kProgram = RAVODUR_CLI_PATH;

// The program with its standard output and error on pipes of their own,
// read while it runs.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> args) {
    // Both pipes are close-on-exec; dup2 gives the child fresh descriptors 1 and 2 without that
    // flag, so only those copies reach the program.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // If either pipe2 fails, the constructor returns early with pid_ and both descriptors still
    // -1, and no program is started.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Standard input comes from /dev/null, so the program cannot wait on the terminal.
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      auto argv = testing::Argv(kProgram, args);
      execv(kProgram.c_str(), argv.data());
      // This runs only when execv fails, so Wait then reports 127 instead of the program's own
      // status.
      _exit(127);
    }
    // The parent must drop its write ends; otherwise read never returns 0, open_ never reaches 0,
    // and ReadUntil waits out its full 20 s after the program exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Spawned() {
    // The program is killed only if it has not been reaped yet; the blocking Reaped(0) then
    // collects it so no zombie remains.
    if (status_ < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      Reaped(0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until pred(out, err) holds, the program closes both outputs, or
  // 20 s pass.
  bool ReadUntil(const std::function<bool(const std::string&, const std::string&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The predicate is checked before any read, so one that already holds returns true at once;
    // once both outputs have ended, further reads cannot change the result.
    while (!pred(out_, err_)) {
      if (std::chrono::steady_clock::now() > deadline || open_ == 0) return false;
      ReadSome(50);
    }
    return true;
  }
  // status_ stays -1 until a waitpid has collected the child; WNOHANG makes this a check that
  // never blocks.
  bool Running() { return status_ < 0 && !Reaped(WNOHANG); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (128 + signal), killing the program after 20 s.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_ < 0 && !Reaped(WNOHANG)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        Reaped(0);
        break;
      }
      // Output is drained while waiting, so a program that fills a pipe buffer cannot block and
      // stall its own exit.
      ReadSome(50);
    }
    // After the exit, whatever is still buffered in the pipes is read until a poll finds nothing
    // ready.
    while (ReadSome(0)) {
    }
    return status_;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool Reaped(int flags) {
    int wstatus = 0;
    // waitpid returns pid_ only when it has collected the child's status; 0 under WNOHANG means it
    // is still running.
    if (waitpid(pid_, &wstatus, flags) != pid_) return false;
    status_ = testing::ExitStatus(wstatus);
    return true;
  }

  bool ReadSome(int timeout_ms) {
    // poll skips entries whose fd is negative, so an output already closed here is no longer
    // watched.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, because a pipe whose writer has gone may report only that; the
      // read then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        got = true;
      } else {
        // The end of one output closes it and counts it down; ReadSome returns true only when
        // bytes were appended.
        close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
        --open_;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int open_ = 2;  // outputs not yet at their end
  int status_ = -1;
  std::string out_, err_;
};

// The ports of the 'listening on' lines, in order, and what follows each
// in brackets ("" when nothing does).
std::vector<uint16_t> ListeningPorts(const std::string& out, std::vector<std::string>* kinds) {
  std::vector<uint16_t> ports;
  const std::string prefix = "listening on 127.0.0.1:";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // getline sets eof on a last line with no newline, which may still be half written, so that
    // line is not parsed yet.
    if (line.rfind(prefix, 0) != 0 || lines.eof()) continue;  // a whole line only
    size_t end = 0;
    ports.push_back(static_cast<uint16_t>(std::stoi(line.substr(prefix.size()), &end)));
    const std::string rest = line.substr(prefix.size() + end);
    if (kinds) kinds->push_back(rest.size() > 3 ? rest.substr(2, rest.size() - 3) : "");
  }
  return ports;
}

std::string TempPath(const std::string& name) {
  // The process id keeps files of parallel test runs apart.
  return ::testing::TempDir() + "sim_command_" + std::to_string(getpid()) + "_" + name;
}

TEST(SimCommand, ServesSeveralPlcsEachOnEveryEndpoint) {
  Spawned sim(
      {"sim", "--port", "0", "--frame", "1E", "--plcs", "3", "--endpoints", "3E/ascii/tcp/0"});
  ASSERT_TRUE(sim.ReadUntil([](const std::string& out, const std::string&) {
    // Three PLCs with two endpoints each print six lines; the kinds below show they come PLC by
    // PLC, the default endpoint first.
    return ListeningPorts(out, nullptr).size() == 6;
  })) << sim.out()
      << sim.err();
  std::vector<std::string> kinds;
  const std::vector<uint16_t> ports = ListeningPorts(sim.out(), &kinds);
  EXPECT_EQ(sim.out().rfind("listening on 127.0.0.1:", 0), 0u);
  EXPECT_EQ(kinds, (std::vector<std::string>{"1E binary udp", "3E ascii tcp", "1E binary udp",
                                             "3E ascii tcp", "1E binary udp", "3E ascii tcp"}));

  // PLC 1 takes a word over 1E UDP and shows it over 3E TCP; the others
  // keep their own memory.
  EXPECT_EQ(Show(Code::kBinary,
                 testing::UdpAsk(ports[2],
                                 Wire(Code::kBinary, "03 FF 00 00 00 00 00 00 20 44 01 00 2A 00"))
                     .reply),
            "83 00");
  const std::string read = "500000FF03FF000018001004010000D*0000000001";
  for (size_t plc = 0; plc < 3; ++plc) {
    testing::TcpClient client(ports[2 * plc + 1]);
    client.Send(Wire(Code::kAscii, read));
    EXPECT_EQ(Show(Code::kAscii, client.Read(26)),
              std::string("D00000FF03FF0000080000") + (plc == 1 ? "002A" : "0000"));
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  // Four requests: the one UDP write plus one TCP read per PLC.
  EXPECT_NE(sim.out().find("stopped after 4 request(s)"), std::string::npos) << sim.out();
}

TEST(SimCommand, PlcsTakeConsecutivePorts) {
  // A free port from the kernel; the next ones may be taken, so try again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    sim::SimulatorOptions o;
    // PLC i is expected on o.port + i; if any of those ports is taken, Open throws and another
    // port is tried.
    o.port = testing::ClosedPort();
    o.plcs = 3;
    o.more_endpoints = {{sim::Frame::k4E, Code::kBinary, sim::Transport::kTcp, 0}};
    sim::Simulator plc(o);
    try {
      plc.Open();
    } catch (const std::runtime_error&) {
      continue;
    }
    for (int i = 0; i < 3; ++i) {
      // The extra 4E endpoint asked for port 0, so it only has to get some nonzero port.
      EXPECT_EQ(plc.port(i, 0), o.port + i);
      EXPECT_NE(plc.port(i, 1), 0);
    }
    return;
  }
  GTEST_SKIP() << "no three free ports in a row";
}

TEST(SimCommand, RefusesAStateFileItCannotKeep) {
  const std::string damaged = TempPath("damaged");
  { std::ofstream(damaged) << "# ravodur simulator memory 1\nD 5 oops\n"; }
  const std::string large = TempPath("large");  // past the small profile's 12,288 D
  { std::ofstream(large) << "# ravodur simulator memory 1\nD 20000 1\n"; }
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  const Case cases[] = {
      {{"--state", "/nonexistent/x.txt"}, "/nonexistent/x.txt"},
      {{"--state", damaged}, "line 2"},
      {{"--state", large, "--profile", "small"}, "line 2"},
      {{"--state", TempPath("two"), "--plcs", "2"}, "--plcs"},
      {{"--frame", "2E"}, "1E, 3E or 4E"},
      {{"--endpoints", "3E/binary/udp"}, "FRAME/CODE/TRANSPORT/PORT"},
      {{"--frame", "1E", "--end-code", "C059"}, "00 to FF"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sim", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Spawned sim(args);
    // Exit status 2 with no "listening" line shows each refusal comes before any endpoint opens.
    EXPECT_EQ(sim.Wait(), 2) << c.args[0] << " " << c.args[1];
    EXPECT_NE(sim.err().find(c.in_err), std::string::npos) << sim.err();
    EXPECT_EQ(sim.out().find("listening"), std::string::npos) << sim.out();
  }
  std::remove(damaged.c_str());
  std::remove(large.c_str());
}

TEST(SimCommand, ReportsEveryFailedSaveAtOnce) {
  const std::string dir = TempPath("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string state = dir + "/state.txt";
  Spawned sim({"sim", "--port", "0", "--frame", "1E", "--state", state});
  ASSERT_TRUE(sim.ReadUntil([](const std::string& out, const std::string&) {
    return out.find('\n') != std::string::npos;
  })) << sim.err();
  // The directory goes away under the running simulator.
  std::remove(state.c_str());
  // With the directory gone, every later save must fail.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  const auto failures = [](int n) {
    return [n](const std::string&, const std::string& err) {
      int count = 0;
      for (size_t at = err.find("save failed"); at != std::string::npos;
           at = err.find("save failed", at + 1))
        ++count;
      return count >= n;
    };
  };
  // Each SIGUSR1 must add one more "save failed" to standard error while the simulator keeps
  // running.
  for (int n = 1; n <= 2; ++n) {
    sim.Signal(SIGUSR1);
    ASSERT_TRUE(sim.ReadUntil(failures(n))) << sim.err();
    EXPECT_TRUE(sim.Running());
  }
  EXPECT_NE(sim.err().find(state), std::string::npos) << sim.err();
  sim.Signal(SIGTERM);
  // The save at SIGTERM fails as well, which turns the exit status into 2.
  EXPECT_EQ(sim.Wait(), 2);
  EXPECT_NE(sim.err().find("cannot save the state at exit"), std::string::npos) << sim.err();
}

TEST(SimCommand, SurvivesASaveSignalWhileLoadingItsState) {
  // A pipe as the state file holds the simulator in its load until the
  // test writes: the signal is sure to come while it loads.
  const std::string state = TempPath("fifo");
  std::remove(state.c_str());
  ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
  Spawned sim({"sim", "--port", "0", "--frame", "1E", "--state", state});
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    // A non-blocking open for writing of a FIFO succeeds only once a reader has it open, so
    // success here means the simulator is inside its load.
    fd = open(state.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until it reads
    if (fd < 0) usleep(1000);
  }
  ASSERT_GE(fd, 0) << "the simulator never opened its state file";
  // The signal is sent before any data is written, so it arrives while the load is still blocked
  // reading.
  sim.Signal(SIGUSR1);
  const std::string text = "# ravodur simulator memory 1\nD 7 77\nZR 1000000 5\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_TRUE(sim.ReadUntil([](const std::string& out, const std::string&) {
    return out.find('\n') != std::string::npos;
  })) << sim.out()
      << sim.err();
  const std::vector<uint16_t> ports = ListeningPorts(sim.out(), nullptr);
  ASSERT_EQ(ports.size(), 1u) << sim.out();
  EXPECT_EQ(
      Show(Code::kBinary,
           testing::UdpAsk(ports[0], Wire(Code::kBinary, "01 FF 00 00 07 00 00 00 20 44 01 00"))
               .reply),
      "81 00 4D 00");
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.err();
  std::stringstream saved;
  saved << std::ifstream(state).rdbuf();
  // The state saved at exit must match the loaded text byte for byte, including the ZR entry.
  EXPECT_EQ(saved.str(), text);
  std::remove(state.c_str());
}

}  // namespace
}  // namespace ravodur
