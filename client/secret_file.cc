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

std::string ReadSecretFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(" cannot be read: ") + std::strerror(errno);
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = " is not a file";
  } else {
    problem = OpenToOthers(st.st_mode, path);
  }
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
