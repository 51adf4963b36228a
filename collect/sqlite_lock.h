// One writer per SQLite file: a collector holds an exclusive lock on
// FILE.lock for as long as it runs, and a second one on the same file is
// refused instead of interleaving its samples and fighting over the outbox.
//
// flock(2) on a file beside the database rather than a POSIX lock on the
// database itself, which SQLite's own locks would drop when it closes a
// descriptor of that file. The kernel releases the lock when the process
// ends however it ends (kill -9 too), so a stale FILE.lock never blocks a
// restart; the pid written in it only names the holder in the message.
#ifndef RAVODUR_COLLECT_SQLITE_LOCK_H_
#define RAVODUR_COLLECT_SQLITE_LOCK_H_

#include <string>

namespace ravodur::collect {

class WriterLock {
 public:
  // Takes the lock of database path, or throws ravodur::Error: "another
  // collector (pid N) is writing to PATH".
  explicit WriterLock(const std::string& path);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_LOCK_H_
