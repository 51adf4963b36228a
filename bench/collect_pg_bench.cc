// Collectors at plant scale into one PostgreSQL: N simulated PLCs (3,000 by
// default, a group of 10 words every 100 ms each) shared out among three
// `ravodur collect --shard K/3` processes, all writing to one server that
// the benchmark starts (fsync on), on this machine.
//
//   ./build/collect_pg_bench [--plcs N] [--seconds S] [--collectors C]
//
// Prints the rows per second committed, the CPU per row of the collectors'
// writer threads against a minimal COPY program sending the same rows in
// batches of the same size to the same server (target: within 1.3x), and
// the delay from a reply's arrival to its row's commit (p50, p99), taken
// from the server's own commit timestamps. Also how busy the machine was.
#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tests/collect/postgres_server.h"
#include "tests/collect/running_collector.h"

namespace {

using namespace ravodur;

// CPU seconds of the threads named name (any, when empty) in process pid.
double ThreadCpu(pid_t pid, const std::string& name) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* d = opendir(task.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      std::getline(std::ifstream(task + "/" + e->d_name + "/comm"), comm);
      if (!name.empty() && comm != name) continue;
      // Nanoseconds on a CPU (schedstat): finer than stat's clock ticks.
      unsigned long long ns = 0;
      std::ifstream(task + "/" + e->d_name + "/schedstat") >> ns;
      total += double(ns) * 1e-9;
    }
    closedir(d);
  }
  return total;
}

// CPU seconds of the postmaster pid and of every process it started.
double ServerCpu(pid_t pid) {
  double total = ThreadCpu(pid, "");
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::string stat;
      std::getline(std::ifstream(std::string("/proc/") + e->d_name + "/stat"), stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pid) total += ThreadCpu(std::atoi(e->d_name), "");
    }
    closedir(d);
  }
  return total;
}

// The machine's busy and total jiffies, from /proc/stat.
std::pair<double, double> MachineJiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double busy = 0, total = 0, v;
  for (int i = 0; i < 8 && in >> v; ++i) {
    total += v;
    if (i != 3 && i != 4) busy += v;  // not idle, not iowait
  }
  return {busy, total};
}

std::string LoadAverage() {
  std::string line;
  std::getline(std::ifstream("/proc/loadavg"), line);
  return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The first value of sql's result. Throws, so that the server, the
// simulator and the collectors are stopped on the way out.
std::string One(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
    const std::string why = sql + ": " + PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(why);
  }
  std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// The minimal program: the rows committed in the window, read back with a
// cursor on one connection (not timed), sent with binary COPY on another in
// batches of batch rows, one transaction each; CPU of this thread while
// sending only. Returns CPU seconds and rows.
std::pair<double, long> MinimalCopy(const std::string& conninfo, const std::string& window,
                                    long batch) {
  PGconn* read = PQconnectdb(conninfo.c_str());
  PGconn* write = PQconnectdb(conninfo.c_str());
  One(write, "CREATE TABLE copy_rows (LIKE sample_rows INCLUDING INDEXES)");
  One(read, "BEGIN");
  One(read,
      "DECLARE rows BINARY CURSOR FOR SELECT time, tag_id, value, text, quality FROM "
      "sample_rows WHERE " +
          window);
  double cpu = 0;
  long rows = 0;
  std::string out;
  for (;;) {
    PGresult* r = PQexec(read, ("FETCH " + std::to_string(batch) + " FROM rows").c_str());
    const int n = PQntuples(r);
    if (n == 0) {
      PQclear(r);
      break;
    }
    // Typed, as the sink holds them (not timed).
    struct Row {
      int64_t time, tag;
      std::optional<double> value;
      std::optional<std::string> text;
      std::string quality;
    };
    auto be64 = [&](int i, int f) {
      uint64_t v;
      std::memcpy(&v, PQgetvalue(r, i, f), 8);
      return __builtin_bswap64(v);
    };
    std::vector<Row> fetched;
    for (int i = 0; i < n; ++i) {
      Row row{int64_t(be64(i, 0)), int64_t(be64(i, 1)), {}, {}, PQgetvalue(r, i, 4)};
      if (!PQgetisnull(r, i, 2)) row.value = std::bit_cast<double>(be64(i, 2));
      if (!PQgetisnull(r, i, 3))
        row.text.emplace(PQgetvalue(r, i, 3), size_t(PQgetlength(r, i, 3)));
      fetched.push_back(std::move(row));
    }
    PQclear(r);
    const double cpu0 = ThreadCpuSeconds();
    One(write, "BEGIN");
    PQclear(PQexec(
        write, "COPY copy_rows (time, tag_id, value, text, quality) FROM STDIN (FORMAT binary)"));
    out.assign("PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19);
    auto be32 = [&](uint32_t v) {
      v = __builtin_bswap32(v);
      out.append(reinterpret_cast<const char*>(&v), 4);
    };
    auto put64 = [&](uint64_t v) {
      be32(8);
      v = __builtin_bswap64(v);
      out.append(reinterpret_cast<const char*>(&v), 8);
    };
    auto text = [&](const std::string& t) {
      be32(uint32_t(t.size()));
      out.append(t);
    };
    for (const Row& row : fetched) {
      out.append("\0\5", 2);
      put64(uint64_t(row.time));
      put64(uint64_t(row.tag));
      if (row.value)
        put64(std::bit_cast<uint64_t>(*row.value));
      else
        be32(0xffffffffu);
      if (row.text)
        text(*row.text);
      else
        be32(0xffffffffu);
      text(row.quality);
      if (out.size() >= (1 << 20)) {
        PQputCopyData(write, out.data(), int(out.size()));
        out.clear();
      }
    }
    out.append("\377\377", 2);
    PQputCopyData(write, out.data(), int(out.size()));
    PQputCopyEnd(write, nullptr);
    while (PGresult* done = PQgetResult(write)) PQclear(done);
    One(write, "COMMIT");
    cpu += ThreadCpuSeconds() - cpu0;
    rows += n;
  }
  One(read, "COMMIT");
  PQfinish(read);
  PQfinish(write);
  return {cpu, rows};
}

}  // namespace

int Bench(int argc, char** argv) {
  int plcs = 3000, collectors = 3;
  double seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--plcs")) plcs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--collectors")) collectors = std::atoi(argv[i + 1]);
  }
  if (!testing::NoPostgres().empty()) {
    std::fprintf(stderr, "%s\n", testing::NoPostgres().c_str());
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  testing::PostgresServer server(/*durable=*/true);
  server.Database("plant");
  const std::string conninfo = server.Connection("plant");
  sim::SimulatorOptions o;
  o.port = 0;
  o.plcs = plcs;
  sim::Simulator sim(o);
  sim.Start();

  const std::string config = server.dir() + "/plant.toml";
  {
    std::ofstream out(config);
    for (int i = 0; i < plcs; ++i)
      out << "[[plc]]\nname = \"plc" << i << "\"\nport = " << sim.port(i, 0)
          << "\nframe = \"1E\"\n[[plc.group]]\ninterval_ms = 100\n"
          << "tags = [{ name = \"w\", address = \"D0\", count = 10 }]\n";
    out << "[postgres]\nconnection = \"" << conninfo << "\"\n";
  }
  const double settle = 5;
  std::vector<std::unique_ptr<testing::RunningCollector>> running;
  for (int k = 1; k <= collectors; ++k)
    running.push_back(std::make_unique<testing::RunningCollector>(
        RAVODUR_CLI_PATH,
        std::vector<std::string>{"collect", config, "--no-db", "--log-format", "json", "--shard",
                                 std::to_string(k) + "/" + std::to_string(collectors)},
        server.dir() + "/collector" + std::to_string(k) + ".log"));
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));

  PGconn* conn = PQconnectdb(conninfo.c_str());
  const std::string t0 = One(conn, "SELECT now()::text");
  double cpu0 = 0, collectors0 = 0;
  for (auto& r : running) {
    cpu0 += ThreadCpu(r->pid(), "ravodur-pg");
    collectors0 += ThreadCpu(r->pid(), "");
  }
  const double server0 = ServerCpu(server.pid()), sim0 = ThreadCpu(getpid(), "");
  const auto machine0 = MachineJiffies();
  const std::string load0 = LoadAverage();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto machine1 = MachineJiffies();
  const std::string load1 = LoadAverage();
  double cpu1 = 0, collectors1 = 0;
  for (auto& r : running) {
    cpu1 += ThreadCpu(r->pid(), "ravodur-pg");
    collectors1 += ThreadCpu(r->pid(), "");
  }
  const double server1 = ServerCpu(server.pid()), sim1 = ThreadCpu(getpid(), "");
  const std::string t1 = One(conn, "SELECT now()::text");
  for (auto& r : running) r->Signal(SIGTERM);
  sim.Stop();

  // Rows by when they were committed, within the window.
  const std::string window = "pg_xact_commit_timestamp(xmin) BETWEEN '" + t0 + "' AND '" + t1 + "'";
  const long rows = std::stol(One(conn, "SELECT count(*) FROM sample_rows WHERE " + window));
  const long batches =
      std::stol(One(conn, "SELECT count(DISTINCT xmin::text) FROM sample_rows WHERE " + window));
  const std::string delays = One(
      conn,
      "SELECT array_to_string(percentile_cont(ARRAY[0.5, 0.99]) WITHIN GROUP (ORDER BY "
      "extract(epoch FROM pg_xact_commit_timestamp(xmin) - time) * 1000), ' ') FROM sample_rows "
      "WHERE " +
          window);
  const long total = std::stol(One(conn, "SELECT count(*) FROM sample_rows"));
  const double disk = std::stod(One(conn, "SELECT pg_total_relation_size('sample_rows')"));
  PQfinish(conn);
  const auto [copy_cpu, copy_rows] = MinimalCopy(conninfo, window, batches ? rows / batches : 1);

  const double writer = (cpu1 - cpu0) / double(rows ? rows : 1) * 1e6;
  const double minimal = copy_cpu / double(copy_rows ? copy_rows : 1) * 1e6;
  double p50 = 0, p99 = 0;
  std::sscanf(delays.c_str(), "%lf %lf", &p50, &p99);
  std::printf("%d PLCs, 10 words every 100 ms, %d collectors (shards of one configuration)\n", plcs,
              collectors);
  std::printf(
      "rows committed       %10.0f rows/s   (%ld rows in %.0f s, %ld batches; %ld in all)\n",
      double(rows) / seconds, rows, seconds, batches, total);
  std::printf("expected             %10.0f rows/s   (every PLC answering on time)\n",
              plcs * 10 / 0.1);
  std::printf("writer threads CPU   %10.3f us/row\n", writer);
  std::printf("minimal COPY program %10.3f us/row   (%ld rows, same batches)\n", minimal,
              copy_rows);
  std::printf("ratio                %10.2f x        (target: at most 1.30)\n",
              minimal > 0 ? writer / minimal : 0.0);
  std::printf("on disk              %10.0f bytes/row (table and index)\n", disk / double(total));
  std::printf("reply to commit      %10.0f ms p50  %8.0f ms p99\n", p50, p99);
  std::printf(
      "CPU, share of a core  collectors %.0f %% (writers %.0f %%), simulator %.0f %%, "
      "PostgreSQL %.0f %%\n",
      (collectors1 - collectors0) / seconds * 100, (cpu1 - cpu0) / seconds * 100,
      (sim1 - sim0) / seconds * 100, (server1 - server0) / seconds * 100);
  std::printf("machine              %10.0f %% busy (%ld cores), load average %s -> %s\n",
              (machine1.first - machine0.first) / (machine1.second - machine0.second) * 100,
              sysconf(_SC_NPROCESSORS_ONLN), load0.c_str(), load1.c_str());
  for (int k = 1; k <= collectors; ++k) {
    std::string line, last;
    std::ifstream log(server.dir() + "/collector" + std::to_string(k) + ".log");
    while (std::getline(log, line))
      if (line.find("\"event\":\"stop\"") != std::string::npos ||
          line.find("\"level\":\"error\"") != std::string::npos)
        std::printf("collector %d: %s\n", k, line.c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collect_pg_bench: %s\n", e.what());
    return 1;
  }
}
