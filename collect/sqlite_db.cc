/*
 * Opens the collector's SQLite files with a busy timeout and WAL settings, and wraps exec and
 * prepare so that failures raise ravodur::Error with SQLite's message.
 */
#include "collect/sqlite_db.h"

#include "ravodur/error.h"

namespace ravodur::collect {

sqlite3* OpenDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // A failed open may still return a handle holding the message; with none, SQLite could not
    // allocate one.
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw Error(errc::kStoreFailed, path + ": " + why);
  }
  try {
    // Waits up to 5 s for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=NORMAL");
  } catch (const Error& e) {
    sqlite3_close(db);
    throw Error(e.Number(), e.code().category(), path + ": " + e.what());
  }
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw Error(errc::kStoreFailed, std::string("SQLite ") + sql + ": " + sqlite3_errmsg(db));
}

void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** st) {
  if (sqlite3_prepare_v2(db, sql, -1, st, nullptr) != SQLITE_OK)
    throw Error(errc::kStoreFailed, std::string("SQLite: ") + sqlite3_errmsg(db));
}

}  // namespace ravodur::collect
