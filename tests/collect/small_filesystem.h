// A filesystem that fills up: a tmpfs of a fixed size over a directory, in
// a mount namespace of a child process's own, so that nothing else sees it
// and it goes with the child. Needs root (CAP_SYS_ADMIN); a process with
// threads cannot take a namespace of its own, hence the child.
#ifndef RAVODUR_TESTS_COLLECT_SMALL_FILESYSTEM_H_
#define RAVODUR_TESTS_COLLECT_SMALL_FILESYSTEM_H_

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ravodur::testing {

// In the calling (single-threaded) process: false when it cannot be made.
inline bool MountSmallFilesystem(const std::string& dir, size_t bytes) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string size = "size=" + std::to_string(bytes);
  return mount("ravodur-test", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// Runs body in a child with dir a tmpfs of bytes; its exit status is
// body's result, 125 when the filesystem could not be made, or 128 plus
// the signal that ended the child.
inline int InSmallFilesystem(const std::string& dir, size_t bytes,
                             const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(MountSmallFilesystem(dir, bytes) ? body() : 125);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline bool SmallFilesystemPossible(const std::string& dir) {
  return InSmallFilesystem(dir, 64 * 1024, [] { return 0; }) == 0;
}

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_SMALL_FILESYSTEM_H_
