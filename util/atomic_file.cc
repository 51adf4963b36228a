#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

#include "ravodur/error.h"

namespace ravodur::util {

namespace {

// As the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;
// Room in a 255-byte file name for the dot, ".tmp.", a process id and a counter.
constexpr size_t kMaxBaseInName = 200;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw Error(errc::kPropertyFile, what + " " + path + ": " + std::strerror(err));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Everything up to and including the last slash, or "".
std::string DirectoryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// ".NAME.tmp." for path: the part a temporary's name shares with every other
// temporary of the same file.
std::string TemporaryPrefix(const std::string& path) {
  const std::string base = path.substr(DirectoryPrefix(path).size());
  return "." + base.substr(0, kMaxBaseInName) + ".tmp.";
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// True when name is prefix followed by "PID.N"; gives PID.
bool ParseTemporaryName(std::string_view name, std::string_view prefix, long& pid) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view pid_text = rest.substr(0, dot);
  if (!AllDigits(pid_text) || !AllDigits(rest.substr(dot + 1))) return false;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc()) pid = LONG_MAX;  // no process has that id
  return true;
}

bool ProcessIsGone(long pid) {
  if (pid <= 0 || pid > INT_MAX) return true;
  // EPERM means the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Gives the temporary the permission bits, and where we may the owner, of
// the file it will replace. A new file keeps what open's 0666 and the umask
// gave it.
void KeepModeOf(const std::string& path, int fd) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    // Only a privileged saver can give the file back to its owner; anyone
    // else's save makes the file theirs, as an editor's would.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (::fchmod(fd, st.st_mode & 0777) != 0)
    Fail("cannot set the mode of a temporary for", path, errno);
}

}  // namespace

std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    // A path that cannot be inspected is no link; writing it reports why.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) Fail("cannot read the link", current, errno);
    if (static_cast<size_t>(n) >= target.size())
      Fail("cannot read the link", current, ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    current = !target.empty() && target[0] == '/' ? target : DirectoryPrefix(current) + target;
  }
  Fail("cannot follow the links of", path, ELOOP);
}

std::string TemporaryPath(const std::string& path, long pid, unsigned long n) {
  return DirectoryPrefix(path) + TemporaryPrefix(path) + std::to_string(pid) + "." +
         std::to_string(n);
}

void RemoveStaleTemporaries(const std::string& path) {
  DIR* dir = ::opendir(DirectoryOf(path).c_str());
  if (dir == nullptr) return;
  const std::string prefix = TemporaryPrefix(path);
  const long self = ::getpid();
  const time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    long pid = 0;
    if (!ParseTemporaryName(entry->d_name, prefix, pid)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    // Our own process's temporaries belong to saves still running on other
    // threads, unless they are old enough to predate this process.
    const bool dead = pid != self && ProcessIsGone(pid);
    const bool old = now - st.st_mtime > kStaleTemporarySeconds;
    if (dead || old) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

std::string WriteTemporary(const std::string& path, const std::string& content) {
  static std::atomic<unsigned long> counter{0};
  std::string temporary;
  int fd = -1;
  // A name can be taken only by a temporary of an earlier process with our id.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = TemporaryPath(path, ::getpid(), counter++);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100))
      Fail("cannot create a temporary file for", path, errno);
  }
  try {
    KeepModeOf(path, fd);
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("cannot write", temporary, errno);
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) Fail("cannot flush", temporary, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    Fail("cannot flush", temporary, err);
  }
  return temporary;
}

void CommitTemporary(const std::string& temporary, const std::string& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    Fail("cannot replace", path, err);
  }
  // The rename itself must reach the disk before we call the save done. A
  // directory we may not open for reading still took the rename; its flush
  // is then left to the system.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void ReplaceFile(const std::string& path, const std::string& content) {
  const std::string target = ResolveLinks(path);
  RemoveStaleTemporaries(target);
  CommitTemporary(WriteTemporary(target, content), target);
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail("cannot open", path, errno);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      Fail("cannot read", path, err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  content = std::move(text);
  return true;
}

}  // namespace ravodur::util
