/*
 * Writes a file's new contents to a temporary file beside it, flushes that file, renames it over
 * the target and then flushes the directory, and reads a whole file while telling a missing file
 * apart from an unreadable one. Callers either run WriteTemporary and then CommitTemporary, or
 * call ReplaceFile, which runs both in that order. Every failure raises Error kPropertyFile with
 * the step, the path and the system's text for the error number.
 */
#include "shell/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ravodur/error.h"

namespace ravodur::shell {

namespace {

// The message reads "<what> <path>: <system text>", for example "cannot write props.txt.tmp-…: No
// space left on device".
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw Error(errc::kPropertyFile, what + " " + path + ": " + std::strerror(err));
}

// Examples: "a/b.txt" gives "a", "/b.txt" gives "/", and "b.txt" gives "." because a bare name
// lives in the working directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// mkstemp needs a writable, NUL-terminated buffer ending in six X's, which it replaces with a
// unique name before creating the file exclusively. For example, "props.txt" becomes
// "props.txt.tmp-" plus six characters, in the same directory so the later rename stays on one
// file system.
std::string WriteTemporary(const std::string& path, const std::string& content) {
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) Fail("cannot create a temporary file for", path, errno);
  const std::string temporary(name.data());
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop advances by what was written and retries
  // after a signal interrupts it.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close and unlink can overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      Fail("cannot write", temporary, err);
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes it visible under path. When either call
  // fails, the temporary file is removed and path is left untouched.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    Fail("cannot flush", temporary, err);
  }
  return temporary;
}

void CommitTemporary(const std::string& temporary, const std::string& path) {
  // rename replaces path in one step. On failure the temporary file is removed, so path keeps its
  // old contents.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    Fail("cannot replace", path, err);
  }
  // The rename itself must reach the disk before we call the save done.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so failing to open or flush the directory is not reported as
  // a failed save.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void ReplaceFile(const std::string& path, const std::string& content) {
  CommitTemporary(WriteTemporary(path, content), path);
}

// Returns false only when the open failed with ENOENT, leaving content as it was. Every other open
// failure and any read error raises.
bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return false;
    Fail("cannot open", path, errno);
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) Fail("cannot read", path, errno);
  content = out.str();
  return true;
}

}  // namespace ravodur::shell
