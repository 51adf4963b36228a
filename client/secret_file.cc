#include "client/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ravodur {

std::string OpenToOthers(mode_t mode, const std::string& path) {
  if ((mode & 077) == 0) return "";
  char shown[8];
  std::snprintf(shown, sizeof(shown), "%04o", static_cast<unsigned>(mode & 07777));
  return std::string(" is open to others (mode ") + shown +
         "): it must be its owner's alone (chmod 600 " + path + ")";
}

namespace {

// Opens path for reading without waiting on it (opening a FIFO would wait
// for a writer, a terminal take it over) and checks that it is a file its
// owner alone may read. Returns the descriptor, or -1 with problem set.
int OpenSecret(const std::string& path, std::string& problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    problem = std::string(" cannot be read: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = " is not a file";
  } else {
    problem = OpenToOthers(st.st_mode, path);
  }
  if (problem.empty()) return fd;
  close(fd);
  return -1;
}

}  // namespace

std::string CheckSecretFile(const std::string& path) {
  std::string problem;
  const int fd = OpenSecret(path, problem);
  if (fd >= 0) close(fd);
  return problem;
}

std::string ReadSecretFile(const std::string& path, std::string& text) {
  text.clear();
  std::string problem;
  const int fd = OpenSecret(path, problem);
  if (fd < 0) return problem;
  char buffer[4096];
  for (ssize_t n; problem.empty() && (n = read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      problem = std::string(" cannot be read: ") + std::strerror(errno);
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!problem.empty()) {
    text.clear();
    return problem;
  }
  // Editors end the file with a newline that is not part of the secret.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return "";
}

}  // namespace ravodur
