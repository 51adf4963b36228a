// Busy loops on every core, for tests and benchmarks whose claims about
// timing must hold when the machine is loaded: on an idle core a wake-up is
// slow and regular, and hides both the library's cost and its races.
#ifndef RAVODUR_TESTS_BUSY_CORES_H_
#define RAVODUR_TESTS_BUSY_CORES_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace ravodur::testing {

// One spinning child process per online core (or count), stopped by its
// process id when this goes.
class BusyCores {
 public:
  explicit BusyCores(long count = ::sysconf(_SC_NPROCESSORS_ONLN)) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_BUSY_CORES_H_
