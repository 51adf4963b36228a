// What the collector's SQLite files share: how one is opened, and statements
// that raise instead of returning a code.
#ifndef RAVODUR_COLLECT_SQLITE_DB_H_
#define RAVODUR_COLLECT_SQLITE_DB_H_

#include <sqlite3.h>

#include <string>

namespace ravodur::collect {

// Opens (or creates) path in WAL mode with synchronous NORMAL: a killed
// process leaves every committed transaction and a sound file; only a power
// loss may take the last commits. Raises ravodur::Error naming the path.
sqlite3* OpenDatabase(const std::string& path);

// Runs sql, or prepares it into *st; raise ravodur::Error with SQLite's
// message.
void Exec(sqlite3* db, const char* sql);
void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** st);

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_SQLITE_DB_H_
