/*
 * Runs the collect command: it parses the command line, checks the configuration and everything it
 * names in one pass, then builds the chosen sinks (SQLite, MQTT, PostgreSQL when built in,
 * standard output, and with --http a live board, history reader, web view and endpoint). It hands
 * them all to one Collector and runs it until SIGINT, SIGTERM or --seconds ends it. Parse checks
 * only the form of the options; Prepare gathers every configuration problem into one ConfigError,
 * which RunCollect logs one line at a time before returning 2. After the run, MQTT messages and
 * PostgreSQL samples that were not delivered are reported, and losing any raises the status to 1.
 * The file-scope stop flag is the only state shared between the signal handler and the run.
 */
#include "tools/cli/collect_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "collect/collector.h"
#include "collect/config.h"
#include "collect/history.h"
#include "collect/http_endpoint.h"
#include "collect/live_board.h"
#include "collect/log.h"
#include "collect/metrics.h"
#include "collect/mqtt_sink.h"
#ifdef RAVODUR_HAVE_POSTGRES
#include "collect/postgres_sink.h"
#endif
#include "client/secret_file.h"
#include "collect/shard.h"
#include "collect/sqlite_sink.h"
#include "collect/stream_sink.h"
#include "collect/web_view.h"
#include "tools/cli/args.h"

namespace ravodur::cli {

// The options listed here are the ones Parse hands to Args, so adding an option means changing
// both places.
const char kCollectHelp[] =
    "usage: ravodur collect CONFIG.toml [options]\n"
    "Polls the PLCs of CONFIG.toml from one thread until interrupted (SIGINT,\n"
    "SIGTERM) and records every sample: time, PLC, tag, value and quality.\n"
    "The whole file is checked first; its problems are listed with their line.\n"
    "\n"
    "Options:\n"
    "  --db FILE          the SQLite file (default ravodur.sqlite)\n"
    "  --no-db            no SQLite file\n"
    "  --mqtt HOST[:PORT] also publish to this MQTT broker (port 1883 by default;\n"
    "                     an IPv6 address with a port as [::1]:1883); mqtts://HOST\n"
    "                     for TLS (port 8883 by default), mqtt://HOST without it\n"
    "  --mqtt-id ID       the MQTT client id (default ravodur-collect-HOST-PID)\n"
    "  --postgres CONN    also write to PostgreSQL: libpq's connection string or\n"
    "                     URI, completed by the PG* environment variables ('' for\n"
    "                     those alone); never a password in it (PGPASSWORD or\n"
    "                     ~/.pgpass). Overrides [postgres] connection\n"
    "  --shard K/N        poll only the PLCs that fall to shard K of N (by a hash\n"
    "                     of their names): N collectors share one configuration\n"
    "  --name NAME        this collector's name in the data, MQTT client id and\n"
    "                     status topic (default: the host name, -shard-K-of-N)\n"
    "  --stdout FORMAT    also print samples as jsonl or csv\n"
    "  --seconds N        stop after N seconds\n"
    "  --check            check the configuration and stop\n"
    "  --log-format F     text (default) or json: one line per event on stderr\n"
    "  --log-level L      debug, info (default), warning or error\n"
    "  --http [ADDR]:PORT serve /metrics, /healthz and a read-only web view of the\n"
    "                     PLCs, live values and trends at / (ADDR 127.0.0.1 by\n"
    "                     default; port 0: one the kernel picks, said in the\n"
    "                     'http' event)\n"
    "  --health-outbox N  /healthz fails while the broker is away and N or more\n"
    "                     MQTT messages wait (default 10000)\n"
    "An [mqtt] table in CONFIG.toml may hold the broker and its login (see\n"
    "below); --mqtt and --mqtt-id override its broker and client_id. The\n"
    "password is never an option: password_env or password_file names it.\n"
    "A refused login or a failed TLS handshake is said at once, with its\n"
    "reason, and retried with growing pauses; the messages wait meanwhile.\n"
    "Messages the broker has not taken when the collector stops wait in the\n"
    "database for the next run. Those lost are logged with their cause\n"
    "('mqtt messages lost: count=N cause=\"the queue was full\"', '... no\n"
    "database to keep them', '... the outbox could not be written: WHY').\n"
    "PostgreSQL samples wait in the database (else in memory) while the server\n"
    "is away; a connection string the server refuses stops the start.\n"
    "Exit status: 0 done, 1 MQTT messages or PostgreSQL samples lost, 2 a bad\n"
    "configuration or a sink that could not write (a full disk) stopped the run.\n"
    "\n"
    "Example configuration, for 'ravodur sim':\n"
    "  [[plc]]\n"
    "  name = \"sim\"\n"
    "  port = 5000\n"
    "  [[plc.group]]\n"
    "  tags = [{ name = \"d100\", address = \"D100\", type = \"int16\" }]\n"
    "  [mqtt]                            # optional\n"
    "  broker = \"mqtts://broker.plant:8883\"\n"
    "  username = \"collector\"\n"
    "  password_env = \"RAVODUR_MQTT_PASSWORD\" # or password_file (mode 600)\n"
    "  ca_file = \"plant-ca.pem\"           # default: the system's CAs\n"
    "  # cert_file, key_file: a client certificate; client_id;\n"
    "  # topic_prefix (ravodur), qos (1), retain (true)\n";

namespace {

// Set only by OnStopSignal and handed to Collector::Run as its stop flag.
std::atomic<bool> stop_requested{false};

// What the broker has not taken waits in the database for the next run;
// the rest is lost, and said so by cause. 1 when any was lost.
int ReportUndelivered(collect::MqttSink& mqtt, const std::string& db, collect::Log& log) {
  // KeepQueued runs first so that queued_in_file counts what went to the outbox; whatever still
  // sits in memory afterwards is counted as lost below, so the order of these calls matters.
  mqtt.KeepQueued();
  if (mqtt.queued_in_file() > 0)
    log.Info("mqtt messages kept",
             {{"count", uint64_t(mqtt.queued_in_file())}, {"db", db}, {"until", "the next run"}});
  // Starts at 0 and becomes 1 the first time a nonzero count is logged; a count of zero logs
  // nothing.
  int status = 0;
  auto lost = [&](uint64_t n, const std::string& why) {
    if (n == 0) return;
    log.Error("mqtt messages lost", {{"count", n}, {"cause", why}});
    status = 1;
  };
  lost(mqtt.dropped(), "the queue was full");
  // With db empty (--no-db) there was nowhere else for the messages to wait, so that is the cause;
  // otherwise the outbox's own error text is appended.
  lost(mqtt.queued_in_memory(), db.empty()
                                    ? "no database to keep them"
                                    : "the outbox could not be written: " + mqtt.outbox_error());
  return status;
}

// Does nothing but store the flag; the collector's loop checks it.
void OnStopSignal(int) {
  stop_requested.store(true);
}

// The command line as Parse leaves it, before any file is read.
struct CollectArgs {
  std::string config;
  std::string db = "ravodur.sqlite";
  bool no_db = false;
  std::string mqtt;
  std::string mqtt_id;
  std::string stdout_format;
  // 1e18 seconds means no time limit when --seconds is not given.
  double seconds = 1e18;
  bool check = false;
  collect::Log::Format log_format = collect::Log::Format::kText;
  collect::Log::Level log_level = collect::Log::Level::kInfo;
  std::string http;  // as given
  std::string http_host;
  int http_port = -1;  // -1: no endpoint
  // Starts from HealthBounds' own default, so /healthz uses the same bound whether or not
  // --health-outbox is given.
  uint64_t health_outbox = collect::HealthBounds{}.outbox_queued;
  // Engaged even when the string is empty: '' means the PG* variables alone, so it is the option's
  // presence, not its content, that turns PostgreSQL on.
  std::optional<std::string> postgres;
  // When given, it takes the place of the configuration file's shard in Prepare.
  std::optional<collect::Shard> shard;
  // Empty unless --name is given; Prepare builds a name for a shard that has none.
  std::string name;
};

// HOST, HOST:PORT, an IPv6 address alone, [IPv6] or [IPv6]:PORT, after
// mqtt:// or mqtts:// or not.
collect::BrokerAddress SplitBroker(const std::string& text) {
  // ParseBroker leaves its reason in why; a failure becomes a UsageError that carries that reason.
  std::string why;
  const auto broker = collect::ParseBroker(text, why);
  if (!broker) throw UsageError("--mqtt HOST[:PORT]: " + why);
  return *broker;
}

// Checks each option's form without reading any file; what the configuration holds is left to
// Prepare.
CollectArgs Parse(const std::vector<std::string>& argv) {
  // The first list holds flags that take no value, the second holds options that take one.
  const Args args(argv, {"no-db", "check"},
                  {"db", "mqtt", "mqtt-id", "stdout", "seconds", "log-format", "log-level", "http",
                   "health-outbox", "postgres", "shard", "name"},
                  "collect");
  CollectArgs a;
  // Both the count check and the missing-file check happen before any option is looked at.
  if (args.positional().size() > 1) throw UsageError("collect takes one configuration file");
  if (args.positional().empty()) throw UsageError("usage: ravodur collect CONFIG.toml [options]");
  a.config = args.positional()[0];
  a.no_db = args.Has("no-db");
  a.check = args.Has("check");
  if (auto v = args.Value("db")) a.db = *v;
  if (auto v = args.Value("mqtt")) {
    a.mqtt = *v;
    // Called here only to reject a malformed --mqtt early; MqttOptions parses the address again
    // after it may have added a scheme.
    SplitBroker(a.mqtt);
  }
  if (auto v = args.Value("mqtt-id")) {
    a.mqtt_id = *v;
    if (a.mqtt_id.empty()) throw UsageError("--mqtt-id needs a non-empty id");
  }
  if (auto v = args.Value("stdout")) {
    a.stdout_format = *v;
    if (a.stdout_format != "jsonl" && a.stdout_format != "csv")
      throw UsageError("--stdout is jsonl or csv, not '" + a.stdout_format + "'");
  }
  // Replaces the 1e18 default only when the option is present.
  if (auto v = args.Value("seconds")) a.seconds = ParseSecondsAbove0(*v);
  if (auto v = args.Value("log-format")) {
    if (*v != "text" && *v != "json")
      throw UsageError("--log-format is text or json, not '" + *v + "'");
    a.log_format = *v == "json" ? collect::Log::Format::kJson : collect::Log::Format::kText;
  }
  if (auto v = args.Value("log-level")) {
    const auto level = collect::Log::ParseLevel(*v);
    if (!level) throw UsageError("--log-level is debug, info, warning or error, not '" + *v + "'");
    a.log_level = *level;
  }
  if (auto v = args.Value("http")) {
    a.http = *v;
    SplitHttp(a.http, a.http_host, a.http_port);
  }
  if (auto v = args.Value("health-outbox")) {
    // from_chars accepts a number followed by junk such as '12x', and leaves the value as it was
    // on failure, so the whole text must be used up and the result must be above 0;
    // '--health-outbox 0' is refused.
    const auto r = std::from_chars(v->data(), v->data() + v->size(), a.health_outbox);
    if (v->empty() || r.ec != std::errc() || r.ptr != v->data() + v->size() || a.health_outbox == 0)
      throw UsageError("--health-outbox needs a count above 0, not '" + *v + "'");
  }
  // Not checked here; Prepare judges the connection string together with the file's.
  a.postgres = args.Value("postgres");
  if (auto v = args.Value("shard")) {
    std::string why;
    a.shard = collect::ParseShard(*v, why);
    if (!a.shard) throw UsageError("--shard K/N: " + why);
  }
  if (auto v = args.Value("name")) {
    a.name = *v;
    // '/', '#' and '+' have meanings in MQTT topics, and the name becomes one level of the status
    // topic.
    if (a.name.empty() || a.name.find_first_of("/#+ ") != std::string::npos)
      throw UsageError("--name needs a name without '/', '#', '+' or spaces");
  }
  return a;
}

// The broker's settings: the [mqtt] table, an option overriding it; nullopt
// without a broker. Throws ConfigError (the password cannot be had).
std::optional<collect::MqttSink::Options> MqttOptions(const CollectArgs& a,
                                                      const collect::Config& config,
                                                      const std::string& named,
                                                      std::string& broker) {
  // Without an [mqtt] table the defaults of MqttConfig apply, so --mqtt on its own still gets the
  // default prefix, qos, retain and the rest.
  const collect::MqttConfig file = config.mqtt.value_or(collect::MqttConfig{});
  broker = a.mqtt.empty() ? file.broker : a.mqtt;
  // An option without a scheme changes where the broker is, not how it is
  // spoken to: the file's mqtts:// stays TLS.
  if (!a.mqtt.empty() && a.mqtt.find("://") == std::string::npos &&
      file.broker.starts_with("mqtts://"))
    broker = "mqtts://" + a.mqtt;
  // No broker anywhere means no MQTT sink, but an [mqtt] table that names no broker is an error.
  if (broker.empty()) {
    if (config.mqtt)
      throw collect::ConfigError("mqtt.broker: missing (or give --mqtt HOST[:PORT])");
    return std::nullopt;
  }
  collect::MqttSink::Options o;
  const collect::BrokerAddress address = SplitBroker(broker);
  o.host = address.host;
  o.port = address.port;
  o.tls = address.tls;
  // A username over plain TCP is refused unless the file sets login_without_tls; PlainLoginRefused
  // supplies the wording.
  if (!o.tls && !file.username.empty() && !file.login_without_tls)
    throw collect::ConfigError("mqtt.username: " + collect::PlainLoginRefused(broker));
  o.ca_file = file.ca_file;
  o.cert_file = file.cert_file;
  o.key_file = file.key_file;
  // TLS files given with a plain broker are reported as an error rather than ignored.
  if (!o.tls && !(o.ca_file.empty() && o.cert_file.empty()))
    throw collect::ConfigError("mqtt: ca_file, cert_file and key_file are for TLS: the broker " +
                               broker + " needs mqtts://");
  o.topic_prefix = file.topic_prefix;
  o.qos = file.qos;
  o.retain = file.retain;
  o.username = file.username;
  // value_or leaves the password empty when ReadMqttPassword returns none.
  o.password = collect::ReadMqttPassword(file).value_or("");
  // Two collectors on one broker need their own ids, or each connection
  // throws the other off.
  o.client_id = a.mqtt_id.empty() ? file.client_id : a.mqtt_id;
  // A collector among several (a shard, or named) has its own status topic.
  if (!named.empty()) {
    // For example, prefix ravodur and name box-shard-1-of-4 give
    // ravodur/collector/box-shard-1-of-4/status.
    o.status_topic = o.topic_prefix + "/collector/" + named + "/status";
    // As the PLCs' topics, checked with the file: MQTT's length field.
    if (o.status_topic.size() > 65'535)
      throw collect::ConfigError("--name makes the MQTT topic " + o.topic_prefix +
                                 "/collector/NAME/status " + std::to_string(o.status_topic.size()) +
                                 " bytes long, past 65535");
    // A named collector's default id comes from its name instead of the host and PID, so it stays
    // the same across restarts.
    if (o.client_id.empty()) o.client_id = "ravodur-collect-" + named;
  }
  if (o.client_id.empty()) {
    // gethostname may leave a truncated name without a terminating zero, so the buffer starts
    // zeroed and its last byte is never written. The result looks like ravodur-collect-box-4242.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    o.client_id = "ravodur-collect-" + std::string(host) + "-" + std::to_string(getpid());
  }
  return o;
}

// A file another library reads (a CA or a client certificate): why it
// cannot be read, or "". Opened without waiting, as a FIFO would have it.
std::string UnreadableFile(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO that has no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::string(" cannot be read: ") + std::strerror(errno);
  struct stat st {};
  // Only a regular file passes: a directory or a device opens without error but is reported as not
  // a file. Both reasons start with a space because they follow the path.
  const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return file ? "" : " is not a file";
}

// What the start makes its sinks from, once every check has passed.
struct Setup {
  collect::Config config;
  // The PLC count before KeepShard trims the list, used by --check and by the shard event.
  size_t all_plcs = 0;
  std::optional<collect::Shard> shard;
  std::string named;  // the name a collector among several goes by; empty for one alone
  std::string broker;
  std::optional<collect::MqttSink::Options> mqtt;
  std::optional<std::string> postgres;  // the connection string
};

// Every check the start makes before it makes anything (a file, a
// connection), for --check and the start alike: the configuration file,
// then what it and the options name (secrets, TLS files, a connection
// string). Throws ConfigError with every problem, one per line, each with
// its file and line where the file gave it.
Setup Prepare(const CollectArgs& a) {
  // Fills Setup step by step; a ConfigError from one step is collected, and the later steps still
  // run.
  Setup s;
  // If LoadConfig fails, Prepare leaves at once, so the checks below only ever see a file that
  // loaded.
  s.config = collect::LoadConfig(a.config);
  s.all_plcs = s.config.plcs.size();
  s.shard = a.shard ? a.shard : s.config.shard;
  // Removes the other shards' PLCs from config, after all_plcs has counted them all.
  if (s.shard) collect::KeepShard(s.config, *s.shard);
  s.named = a.name;
  // A shard without --name gets a name such as box-shard-2-of-4, which also becomes its MQTT
  // status topic.
  if (s.named.empty() && s.shard) {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    s.named = std::string(host) + "-shard-" + std::to_string(s.shard->k) + "-of-" +
              std::to_string(s.shard->n);
  }
  std::vector<std::string> problems;
  const collect::MqttConfig file = s.config.mqtt.value_or(collect::MqttConfig{});
  // "CONFIG:LINE: " for a key of the [mqtt] table.
  auto at = [&](std::string_view key) {
    // file.lines maps [mqtt] keys to their line numbers; a key with no entry, or an empty key,
    // gives just 'CONFIG: ' with no line, for example plant.toml: as against plant.toml:12:.
    const auto it = file.lines.find(key);
    return a.config + (it == file.lines.end() ? "" : ":" + std::to_string(it->second)) + ": ";
  };
  try {
    s.mqtt = MqttOptions(a, s.config, s.named, s.broker);
  } catch (const collect::ConfigError& e) {
    // The key is read back out of the message: 'mqtt.username: ...' gives username, so the problem
    // is placed on that key's line. A message beginning 'mqtt:' without the dot, or one about
    // --name, gets no line.
    const std::string what = e.what();
    const size_t colon = what.find(':');
    const std::string key = what.starts_with("mqtt.") ? what.substr(5, colon - 5) : "";
    problems.push_back(at(key) + what);
  }
  // Only checked for TLS, because MqttOptions already refused these files without it; if
  // MqttOptions failed, s.mqtt is empty and these checks are skipped.
  if (s.mqtt && s.mqtt->tls) {
    for (const auto& [key, path] :
         {std::pair{"ca_file", s.mqtt->ca_file}, std::pair{"cert_file", s.mqtt->cert_file}})
      if (!path.empty())
        if (const std::string why = UnreadableFile(path); !why.empty())
          problems.push_back(at(key) + "mqtt." + key + ": " + path + why);
    // The client's key is a secret as a password is, under the same rule.
    if (!s.mqtt->key_file.empty())
      if (const std::string why = CheckSecretFile(s.mqtt->key_file); !why.empty())
        problems.push_back(at("key_file") + "mqtt.key_file: " + s.mqtt->key_file + why);
  }
  // Either the option or a [postgres] table turns the sink on, and the option's string wins even
  // when it is empty.
  if (a.postgres || s.config.postgres) {
    s.postgres = a.postgres ? *a.postgres : s.config.postgres->connection;
    const std::string where =
        a.postgres
            ? "--postgres"
            : a.config + ":" + std::to_string(s.config.postgres->line) + ": postgres.connection";
#ifdef RAVODUR_HAVE_POSTGRES
    // Any reason ConnectionProblem returns is placed at --postgres or at the file's line for
    // postgres.connection.
    if (const auto why = collect::PostgresSink::ConnectionProblem(*s.postgres))
      problems.push_back(where + ": " + *why);
#else
    // A build without libpq reports a configured PostgreSQL as a problem instead of ignoring it.
    problems.push_back(where + ": this build has no PostgreSQL sink (it needs libpq-dev)");
#endif
  }
  // Everything found so far goes into one ConfigError, one problem per line, so a single --check
  // lists them all.
  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) text += p + "\n";
    throw collect::ConfigError(text);
  }
  return s;
}

}  // namespace

void SplitHttp(const std::string& text, std::string& host, int& port) {
  // The last colon splits off the port, so an IPv6 address keeps its own colons: '[::1]:8080'
  // gives host ::1, and ':9100' gives 127.0.0.1.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--http [ADDR]:PORT: no port in '" + text + "'");
  host = text.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  const std::string p = text.substr(colon + 1);
  // Port 0 is accepted and means a port the kernel picks; the whole text must be a number from 0
  // to 65535.
  const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 0 || port > 65535)
    throw UsageError("--http [ADDR]:PORT: bad port '" + p + "'");
}

// Returns the exit status: 0, 1 when MQTT messages or PostgreSQL samples were lost, and 2 for a
// bad configuration or a sink that failed; a UsageError from Parse passes to the caller.
int RunCollect(const std::vector<std::string>& argv) {
  const CollectArgs a = Parse(argv);
  // The log exists before Prepare runs, so configuration problems come out in the chosen format
  // and level.
  collect::Log log(std::cerr, a.log_format, a.log_level);
  Setup setup;
  try {
    setup = Prepare(a);
  } catch (const collect::ConfigError& e) {
    // One event per problem, each naming its file and line.
    std::istringstream problems(e.what());
    // Splits the ConfigError's text back into its lines, one event per problem, and skips empty
    // lines.
    for (std::string line; std::getline(problems, line);)
      if (!line.empty()) log.Error("configuration problem", {{"problem", line}});
    return 2;
  }
  collect::Config& config = setup.config;
  const std::optional<collect::Shard>& shard = setup.shard;
  const std::string& named = setup.named;
  std::optional<collect::MqttSink::Options>& mqtt_options = setup.mqtt;
  // --check stops here, after every check and before any sink, file, socket or signal handler is
  // made. It prints lines such as plant.toml: 12 PLCs, fine.
  if (a.check) {
    std::cout << a.config << ": " << setup.all_plcs << " PLCs, fine";
    if (shard)
      std::cout << "; shard " << collect::ShardText(*shard) << " polls " << config.plcs.size();
    std::cout << std::endl;
    return 0;
  }
  if (shard)
    log.Info("shard", {{"shard", collect::ShardText(*shard)},
                       {"collector", named},
                       {"plcs", uint64_t(config.plcs.size())},
                       {"of", uint64_t(setup.all_plcs)}});
  std::unique_ptr<collect::SqliteSink> db;
  std::unique_ptr<collect::MqttSink> mqtt;
  std::unique_ptr<collect::StreamSink> out;
  if (!a.no_db) {
    collect::SqliteSink::Options o{.retention_seconds =
                                       static_cast<double>(config.retention_seconds)};
    // Finds the shortest positive retention of any group, where 0 means none is set; groups with
    // 3600, 0 and 600 give 600.
    for (const auto& plc : config.plcs)
      for (const auto& group : plc.groups)
        if (group.retention_seconds > 0 &&
            (o.shortest_group_retention_seconds == 0 ||
             group.retention_seconds < o.shortest_group_retention_seconds))
          o.shortest_group_retention_seconds = static_cast<double>(group.retention_seconds);
    try {
      db = std::make_unique<collect::SqliteSink>(a.db, o);
    } catch (const std::exception& e) {
      // Said as before, without the number: the hints main() gives by number
      // are the PLC's (ENOENT there is a missing PLC file).
      std::cerr << "ravodur: " << e.what() << std::endl;
      return 2;
    }
  }
  if (mqtt_options) {
    // What waits for the broker beyond memory waits in the database.
    if (db) mqtt_options->outbox_path = a.db;
    // A refused login or a failed handshake is said at once, by reason; the
    // messages wait while the sink retries. (The sink logs "connected".)
    mqtt_options->report = [&log](const std::string& what) {
      if (what != "connected") log.Error("mqtt connection failed", {{"reason", what}});
    };
    try {
      mqtt = std::make_unique<collect::MqttSink>(*mqtt_options);
    } catch (const std::runtime_error& e) {
      log.Error("mqtt", {{"error", e.what()}});
      return 2;
    }
    mqtt->SetLog(&log);
  }
#ifdef RAVODUR_HAVE_POSTGRES
  std::unique_ptr<collect::PostgresSink> postgres;
  if (setup.postgres) {
    collect::PostgresSink::Options o;
    o.connection = *setup.postgres;
    // Uses the same collector name as MQTT when there is one, otherwise the bare host name without
    // a PID.
    if (!named.empty()) {
      o.collector = named;
    } else {
      char host[256] = {};
      gethostname(host, sizeof(host) - 1);
      o.collector = host;
    }
    // Without a database no outbox path is set.
    if (db) o.outbox_path = a.db;
    try {
      postgres = std::make_unique<collect::PostgresSink>(std::move(o), &log);
    } catch (const std::runtime_error& e) {
      log.Error("postgres", {{"error", e.what()}});
      return 2;
    }
  }
#endif
  if (!a.stdout_format.empty())
    out = std::make_unique<collect::StreamSink>(
        std::cout, a.stdout_format == "csv" ? collect::StreamSink::Format::kCsv
                                            : collect::StreamSink::Format::kJsonLines);
  // A socket per PLC: a thousand PLCs pass the usual soft limit of 1,024
  // descriptors, so the limit is raised as far as it goes.
  rlimit files{};
  // Only the soft limit is raised, up to the hard one; if either call fails, the limit stays as it
  // was and the run goes on.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // config is moved into the collector, so from here on collector.config() is the one to read, as
  // LiveBoard's construction does.
  collect::Collector collector(std::move(config));
  if (db) collector.AddSink(db.get());
  if (mqtt) collector.AddSink(mqtt.get());
#ifdef RAVODUR_HAVE_POSTGRES
  if (postgres) collector.AddSink(postgres.get());
#endif
  if (out) collector.AddSink(out.get());
  collector.SetLog(&log);
  collect::MetricsBoard board;
  // The web view: the latest values as a sink of their own, the trends
  // from the database through a read-only connection.
  std::unique_ptr<collect::LiveBoard> live;
  std::unique_ptr<collect::HistoryReader> history;
  std::unique_ptr<collect::WebView> web;
  std::unique_ptr<collect::HttpEndpoint> http;  // stops before what it serves goes
  // An http_port of -1 means --http was not given; 0 asks for a port the kernel picks, which
  // http->port() reports below.
  if (a.http_port >= 0) {
    collect::HealthBounds bounds;
    bounds.outbox_queued = a.health_outbox;
    try {
      // LiveBoard is added as a sink as well, after the sinks added above.
      live = std::make_unique<collect::LiveBoard>(collector.config());
      collector.AddSink(live.get());
      // Without a database there is no history, and WebView receives a null reader.
      if (db) history = std::make_unique<collect::HistoryReader>(a.db);
      web = std::make_unique<collect::WebView>(live.get(), history.get(), a.config);
      http = std::make_unique<collect::HttpEndpoint>(board, bounds, a.http_host, a.http_port,
                                                     web.get());
    } catch (const std::exception& e) {
      log.Error("http", {{"error", e.what()}});
      return 2;
    }
    // The metrics board is given to the collector only after the endpoint has been built without
    // an error.
    collector.SetMetricsBoard(&board);
    // A colon in the host marks IPv6, which is logged in brackets, as in [::1]:9100.
    const bool v6 = a.http_host.find(':') != std::string::npos;
    log.Info("http", {{"address", (v6 ? "[" + a.http_host + "]" : a.http_host) + ":" +
                                      std::to_string(http->port())}});
    if (!collect::LoopbackOnly(a.http_host))
      log.Warning("http open to the network",
                  {{"address", a.http_host}, {"why", collect::kOpenToTheNetwork}});
  }

  // The handlers are installed only now, after every sink is built; until then SIGINT and SIGTERM
  // keep their default action.
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int status = 0;
  try {
    // Receives the stop flag and the time limit; an exception from a sink ends the run and is
    // logged below with status 2.
    collector.Run(stop_requested, a.seconds);
  } catch (const std::exception& e) {
    // A sink that cannot write (a full disk) has stopped the run; what the
    // others hold is still accounted for.
    log.Error("stopped", {{"error", e.what()}});
    status = 2;
  }
  // The statistics are read even when the run threw, so the stop event always reports them.
  const auto& s = collector.stats();
  log.Info("stop", {{"samples", s.samples},
                    {"requests", s.requests},
                    {"failures", s.failures},
                    {"missed_deadlines", s.missed_deadlines}});
  // The run has flushed what the broker would take.
  if (mqtt) status = std::max(status, ReportUndelivered(*mqtt, db ? a.db : "", log));
#ifdef RAVODUR_HAVE_POSTGRES
  if (postgres) {
    // The number Close returns is logged as lost; a nonzero dropped() also raises the status to 1
    // but is not logged here.
    const uint64_t lost = postgres->Close();
    if (lost > 0) {
      log.Error("postgres samples lost", {{"count", lost}, {"cause", "no database to keep them"}});
      status = std::max(status, 1);
    }
    if (postgres->dropped() > 0) status = std::max(status, 1);
  }
#endif
  // The highest of the statuses set above: a sink's failure (2) outranks lost messages or samples
  // (1).
  return status;
}

}  // namespace ravodur::cli
