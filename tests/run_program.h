// Runs a program with arguments and collects its output and exit status,
// optionally on a pseudo-terminal.
#ifndef RAVODUR_TESTS_RUN_PROGRAM_H_
#define RAVODUR_TESTS_RUN_PROGRAM_H_

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ravodur::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline int ExitStatus(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

inline std::vector<char*> Argv(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads fds until both close or the deadline passes.
inline void Drain(int out_fd, int err_fd, ProgramResult& r, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> fds = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
}

// Runs program with args and env additions (NAME=VALUE), stdin from /dev/null;
// in_child, when given, prepares the child before the program starts (false:
// it could not, and the status is 126).
inline ProgramResult RunProgram(const std::string& program, std::vector<std::string> args,
                                const std::vector<std::string>& env = {},
                                const std::function<bool()>& in_child = {}) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    unsetenv("RAVODUR_PLC");
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (in_child && !in_child()) _exit(126);
    auto argv = Argv(program, args);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ProgramResult r;
  Drain(out[0], err[0], r, std::chrono::seconds(60));
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = ExitStatus(wstatus);
  return r;
}

// A program on a pseudo-terminal: the test reads its screen output as it
// comes and may signal it.
class PtyProgram {
 public:
  // rows and columns: the terminal's window size (0: the system's default).
  PtyProgram(const std::string& program, std::vector<std::string> args, unsigned short rows = 0,
             unsigned short columns = 0) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, rows > 0 ? &size : nullptr);
    if (pid_ == 0) {
      unsetenv("RAVODUR_PLC");
      auto argv = Argv(program, args);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) close(master_);
  }

  // Appends what is ready within timeout_ms; false when nothing came.
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads output until pred(output) holds or the time runs out.
  bool ReadUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(output_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ReadSome(100);
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Types text at the terminal, as a user would.
  bool Type(const std::string& text) {
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Waits for the program to end, reading what it still prints.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
        break;
      }
      ReadSome(50);
    }
    while (ReadSome(0)) {
    }
    status_ = ExitStatus(wstatus);
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string output_;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_RUN_PROGRAM_H_
