// Replacing a file so that a crash leaves either the old or the new one.
#ifndef RAVODUR_SHELL_ATOMIC_FILE_H_
#define RAVODUR_SHELL_ATOMIC_FILE_H_

#include <string>

namespace ravodur::shell {

// Writes content to a new temporary file beside path and flushes it to disk.
// Returns the temporary file's path. Raises Error kPropertyFile.
std::string WriteTemporary(const std::string& path, const std::string& content);

// Renames the temporary file over path and flushes the directory.
void CommitTemporary(const std::string& temporary, const std::string& path);

// Both steps.
void ReplaceFile(const std::string& path, const std::string& content);

// The whole file, or nullopt-like false when it does not exist.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace ravodur::shell

#endif  // RAVODUR_SHELL_ATOMIC_FILE_H_
