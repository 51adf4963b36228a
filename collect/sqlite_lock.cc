#include "collect/sqlite_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

// The pid the holder wrote, or "" while it has not written it yet.
std::string HolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

WriterLock::WriterLock(const std::string& path) {
  const std::string lock_path = path + ".lock";
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Error::FromErrno(errno, lock_path);
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string pid = HolderPid(fd_);
    close(fd_);
    if (error != EWOULDBLOCK) throw Error::FromErrno(error, lock_path);
    throw Error(errc::kStoreInUse, "another collector" + (pid.empty() ? "" : " (pid " + pid + ")") +
                                       " is writing to " + path);
  }
  // Without the pid the lock holds all the same; only a second collector's
  // message would lack it.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, pid.data(), pid.size(), 0);
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace ravodur::collect
