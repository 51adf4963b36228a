// A running 'ravodur collect' for tests: its standard error in a file, its
// other streams on /dev/null, signalled and reaped by its process id (killed
// if the test leaves it running).
#ifndef RAVODUR_TESTS_COLLECT_RUNNING_COLLECTOR_H_
#define RAVODUR_TESTS_COLLECT_RUNNING_COLLECTOR_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/run_program.h"

namespace ravodur::testing {

class RunningCollector {
 public:
  RunningCollector(const std::string& program, std::vector<std::string> args,
                   const std::string& err) {
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes takes its collector with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      auto argv = Argv(program, args);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~RunningCollector() {
    if (pid_ > 0) Signal(SIGKILL);
  }
  RunningCollector(const RunningCollector&) = delete;
  RunningCollector& operator=(const RunningCollector&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig and waits for the end: the exit status (128 + a signal).
  int Signal(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return ExitStatus(status);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_RUNNING_COLLECTOR_H_
