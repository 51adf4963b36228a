// A real PostgreSQL server for tests: initdb into a temporary folder, then
// postgres on a kernel-chosen loopback port with its unix socket in that
// folder, stopped (and started again) by its process id. The server will
// not run as root: under root it runs as nobody, who owns the folder.
#ifndef RAVODUR_TESTS_COLLECT_POSTGRES_SERVER_H_
#define RAVODUR_TESTS_COLLECT_POSTGRES_SERVER_H_

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/collect/mosquitto_broker.h"

namespace ravodur::testing {

// The folder of Debian's server binaries (the newest version installed),
// or "" when there is none.
inline std::string PostgresBinaries() {
  std::string best;
  int best_version = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = (e.path() / "bin").string();
    const int version = std::atoi(e.path().filename().c_str());
    if (std::filesystem::exists(bin + "/postgres") && std::filesystem::exists(bin + "/initdb") &&
        version > best_version) {
      best = bin;
      best_version = version;
    }
  }
  return best;
}

// Why there is no server to test against, for GTEST_SKIP; "" when there is.
inline std::string NoPostgres() {
  if (!PostgresBinaries().empty()) return "";
  return "PostgreSQL's server binaries are not installed (Debian: postgresql)";
}

class PostgresServer {
 public:
  // durable: fsync on, as a real server (for benchmarks); tests need not
  // wait for the disk.
  explicit PostgresServer(bool durable = false) : durable_(durable) {
    bin_ = PostgresBinaries();
    if (bin_.empty()) throw std::runtime_error(NoPostgres());
    std::string pattern = (std::filesystem::temp_directory_path() / "ravodur_pg_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) throw std::runtime_error("root, and no user nobody to run postgres");
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      if (chown(dir_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown " + dir_);
    }
    if (Spawn({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "ravodur", "--auth=trust", "--no-sync",
               "-E", "UTF8", "--locale=C"},
              dir_ + "/initdb.log") != 0)
      throw std::runtime_error("initdb failed; see " + dir_ + "/initdb.log");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      if (Start()) return;
    }
    throw std::runtime_error("postgres did not start; see " + dir_ + "/postgres.log");
  }
  ~PostgresServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Starts it on its port (again, after Stop): false when it did not come up.
  bool Start() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {bin_ + "/postgres", "-D", dir_ + "/data", "-p", port, "-k",
                                     dir_, "-c", "listen_addresses=127.0.0.1",
                                     // when each row went in, for delays
                                     "-c", "track_commit_timestamp=on"};
    if (!durable_)
      for (const char* s : {"fsync=off", "full_page_writes=off"})
        args.insert(args.end(), {"-c", s});
    pid_ = Fork(args, dir_ + "/postgres.log");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (PQping(Connection().c_str()) == PQPING_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
  }

  // A fast shutdown: open sessions are ended, as when a server goes away.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }  // the postmaster's, while it runs

  // Over the unix socket (no password: trust), or over TCP.
  std::string Connection(const std::string& db = "postgres") const {
    return "host=" + dir_ + " port=" + std::to_string(port_) + " user=ravodur dbname=" + db;
  }
  std::string TcpConnection(uint16_t port, const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port) +
           " user=ravodur sslmode=disable gssencmode=disable dbname=" + db;
  }

  // The rows of sql's result, each value as text ("" for NULL). Throws on
  // failure.
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::string& db = "postgres") const {
    PGconn* conn = PQconnectdb(Connection(db).c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    std::vector<std::vector<std::string>> rows;
    if (status == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) {
        rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) rows.back().emplace_back(PQgetvalue(r, i, j));
      }
    const std::string why = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      throw std::runtime_error(sql + ": " + why);
    return rows;
  }

  // A fresh database of the given name.
  std::string Database(const std::string& name) const {
    Query("CREATE DATABASE " + name);
    return name;
  }

 private:
  pid_t Fork(const std::vector<std::string>& args, const std::string& log) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (uid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
        _exit(126);
      // After the change of user, which clears it: a test that crashes
      // takes its server with it.
      prctl(PR_SET_PDEATHSIG, SIGQUIT);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  int Spawn(const std::vector<std::string>& args, const std::string& log) const {
    const pid_t pid = Fork(args, log);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool durable_ = false;
  std::string bin_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ravodur::testing

#endif  // RAVODUR_TESTS_COLLECT_POSTGRES_SERVER_H_
