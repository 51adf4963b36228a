// Replacing a file so that a crash leaves either the old or the new one.
//
// A save writes a temporary file beside the file it replaces, flushes it,
// renames it over the file and flushes the directory. Temporaries are named
//
//   .NAME.tmp.PID.N      (NAME the file's name, PID the saver, N a counter)
//
// so that the next save can recognise the ones a killed save left behind and
// remove them (see RemoveStaleTemporaries).
//
// The new file keeps the permission bits (and, where the saver may, the
// owner) of the file it replaces. A file that did not exist is created with
// mode 0666 less the process's umask, as any newly created file: 0644 under
// the usual umask 022.
//
// A path that is a symbolic link is written through: the file at the end of
// the chain of links is replaced, the links stay. A link to a file that does
// not exist yet creates that file.
#ifndef RAVODUR_UTIL_ATOMIC_FILE_H_
#define RAVODUR_UTIL_ATOMIC_FILE_H_

#include <string>

namespace ravodur::util {

// A temporary older than this is removed by the next save even when its
// process still seems to exist: the process id may have been reused.
inline constexpr int kStaleTemporarySeconds = 3600;

// The file a save of path replaces: path itself, or where its chain of
// symbolic links ends (a relative link counts from the link's directory).
// Raises Error kPropertyFile for a chain that loops or cannot be read.
std::string ResolveLinks(const std::string& path);

// The name of temporary n of process pid for the file at path (resolved).
std::string TemporaryPath(const std::string& path, long pid, unsigned long n);

// Removes the temporaries of path (resolved) that no save will commit: those
// of processes that no longer exist, and those older than
// kStaleTemporarySeconds. A temporary of a live saver is left alone, so two
// processes may save the same file at once. (A saver in another PID namespace
// sharing the directory looks dead: its save then fails, it never tears the
// file.) Best effort: raises nothing.
void RemoveStaleTemporaries(const std::string& path);

// Writes content to a new temporary file beside path (resolved), with path's
// permission bits, and flushes it to disk. Returns the temporary file's path.
// Raises Error kPropertyFile, leaving no temporary behind.
std::string WriteTemporary(const std::string& path, const std::string& content);

// Renames the temporary file over path (resolved) and flushes the directory.
// Raises Error kPropertyFile, removing the temporary.
void CommitTemporary(const std::string& temporary, const std::string& path);

// The whole save: resolves path's links, removes stale temporaries, writes a
// temporary and commits it.
void ReplaceFile(const std::string& path, const std::string& content);

// Reads the whole file into content; false when it does not exist. Raises
// Error kPropertyFile when it exists but cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace ravodur::util

#endif  // RAVODUR_UTIL_ATOMIC_FILE_H_
