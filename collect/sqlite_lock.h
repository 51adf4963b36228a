// One writer per SQLite file: a collector holds an exclusive flock(2) on
// the database file itself for as long as it runs, and a second one on the
// same file is refused instead of interleaving its samples and fighting
// over the outbox. The lock belongs to the file, not to its name: a second
// path to it (a hard link, a symlink, a relative path) meets the same lock.
//
// flock rather than a POSIX lock: SQLite's own locks are POSIX locks of the
// process, which it would drop when it closes a descriptor of the file, and
// which never conflict with each other within one process; a flock belongs
// to our descriptor alone. The kernel releases it when the process ends
// however it ends (kill -9 too), so nothing stale ever blocks a restart.
// The holder's pid, for the message, comes from the kernel's lock table.
#ifndef RAVODUR_COLLECT_SQLITE_LOCK_H_
#define RAVODUR_COLLECT_SQLITE_LOCK_H_

#include <string>

namespace ravodur::collect {

class WriterLock {
 public:
  // Creates the database file if it is not there yet and takes its lock,
  // or throws ravodur::Error: "another collector (pid N) is writing to
  // PATH" (errc::kStoreInUse).
  explicit WriterLock(const std::string& path);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_LOCK_H_
