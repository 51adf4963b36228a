/*
 * Lets one collector at a time write a file by holding an exclusive non-blocking flock on it until
 * the object is destroyed; when another process holds it, the error names that pid, found in
 * /proc/locks.
 */
#include "collect/sqlite_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

// The pid holding a flock on the file of fd, from /proc/locks ("1: FLOCK
// ADVISORY WRITE 4242 08:01:1234 0 EOF"); "" when it cannot be told.
std::string HolderPid(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  char id[64];
  // Builds the major:minor:inode id that /proc/locks shows, e.g. device 8,1 and inode 1234 give
  // 08:01:1234.
  std::snprintf(id, sizeof(id), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    char kind[16] = {}, pid[16] = {}, file[64] = {};
    // Takes the second, fifth and sixth fields: lock kind, pid and file id.
    if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %15s %63s", kind, pid, file) == 3 &&
        std::string(kind) == "FLOCK" && std::string(file) == id)
      return pid;
  }
  return "";
}

}  // namespace

WriterLock::WriterLock(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) throw Error::FromErrno(errno, path);
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    // Looked up before closing, while fd_ still names the file; only EWOULDBLOCK means another
    // holder.
    const std::string pid = HolderPid(fd_);
    close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) throw Error::FromErrno(error, path);
    throw Error(errc::kStoreInUse, "another collector" + (pid.empty() ? "" : " (pid " + pid + ")") +
                                       " is writing to " + path);
  }
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace ravodur::collect
