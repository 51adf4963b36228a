#include "tools/cli/collect_command.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>

#include "collect/collector.h"
#include "collect/config.h"
#include "collect/mqtt_sink.h"
#include "collect/sqlite_sink.h"
#include "collect/stream_sink.h"
#include "tools/cli/args.h"

namespace ravodur::cli {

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
    "  --stdout FORMAT    also print samples as jsonl or csv\n"
    "  --seconds N        stop after N seconds\n"
    "  --check            check the configuration and stop\n"
    "An [mqtt] table in CONFIG.toml may hold the broker and its login (see\n"
    "below); --mqtt and --mqtt-id override its broker and client_id. The\n"
    "password is never an option: password_env or password_file names it.\n"
    "A refused login or a failed TLS handshake is said at once, with its\n"
    "reason, and retried with growing pauses; the messages wait meanwhile.\n"
    "Messages the broker has not taken when the collector stops wait in the\n"
    "database for the next run. Those lost are counted on standard error with\n"
    "their cause ('mqtt: N messages lost: the queue was full', '...: no\n"
    "database to keep them', '...: the outbox could not be written: WHY').\n"
    "Exit status: 0 done, 1 MQTT messages lost, 2 a bad configuration or a\n"
    "sink that could not write (a full disk) stopped the run.\n"
    "\n"
    "Example configuration, for 'ravodur sim --frame 3E':\n"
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
    "  # cert_file, key_file: a client certificate; client_id\n";

namespace {

std::atomic<bool> stop_requested{false};

// What the broker has not taken waits in the database for the next run;
// the rest is lost, and said so by cause. 1 when any was lost.
int ReportUndelivered(collect::MqttSink& mqtt, const std::string& db) {
  mqtt.KeepQueued();
  if (mqtt.queued_in_file() > 0)
    std::cerr << mqtt.queued_in_file() << " MQTT messages wait in " << db
              << " for the broker; the next run sends them first" << std::endl;
  int status = 0;
  auto lost = [&](uint64_t n, const std::string& why) {
    if (n == 0) return;
    std::cerr << "ravodur: collect: mqtt: " << n << " messages lost: " << why << std::endl;
    status = 1;
  };
  lost(mqtt.dropped(), "the queue was full");
  lost(mqtt.queued_in_memory(), db.empty()
                                    ? "no database to keep them"
                                    : "the outbox could not be written: " + mqtt.outbox_error());
  return status;
}

void OnStopSignal(int) {
  stop_requested.store(true);
}

struct CollectArgs {
  std::string config;
  std::string db = "ravodur.sqlite";
  bool no_db = false;
  std::string mqtt;
  std::string mqtt_id;
  std::string stdout_format;
  double seconds = 1e18;
  bool check = false;
};

// HOST, HOST:PORT, an IPv6 address alone, [IPv6] or [IPv6]:PORT, after
// mqtt:// or mqtts:// or not.
collect::BrokerAddress SplitBroker(const std::string& text) {
  std::string why;
  const auto broker = collect::ParseBroker(text, why);
  if (!broker) throw UsageError("--mqtt HOST[:PORT]: " + why);
  return *broker;
}

CollectArgs Parse(const std::vector<std::string>& argv) {
  CollectArgs a;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto take = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
      return argv[++i];
    };
    if (name == "--db") {
      a.db = take();
    } else if (name == "--no-db") {
      a.no_db = true;
    } else if (name == "--mqtt") {
      a.mqtt = take();
      SplitBroker(a.mqtt);
    } else if (name == "--mqtt-id") {
      a.mqtt_id = take();
      if (a.mqtt_id.empty()) throw UsageError("--mqtt-id needs a non-empty id");
    } else if (name == "--stdout") {
      a.stdout_format = take();
      if (a.stdout_format != "jsonl" && a.stdout_format != "csv")
        throw UsageError("--stdout is jsonl or csv, not '" + a.stdout_format + "'");
    } else if (name == "--seconds") {
      const std::string v = take();
      double s = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), s);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || !(s > 0))
        throw UsageError("--seconds needs a number above 0, not '" + v + "'");
      a.seconds = s;
    } else if (name == "--check") {
      a.check = true;
    } else if (name == "--") {
      continue;
    } else if (name.starts_with("--")) {
      throw UsageError("unknown option " + name + " of collect (see 'ravodur collect --help')");
    } else if (a.config.empty()) {
      a.config = name;
    } else {
      throw UsageError("collect takes one configuration file");
    }
  }
  if (a.config.empty()) throw UsageError("usage: ravodur collect CONFIG.toml [options]");
  return a;
}

// The broker's settings: the [mqtt] table, an option overriding it; nullopt
// without a broker. Throws ConfigError (the password cannot be had).
std::optional<collect::MqttSink::Options> MqttOptions(const CollectArgs& a,
                                                      const collect::Config& config,
                                                      std::string& broker) {
  const collect::MqttConfig file = config.mqtt.value_or(collect::MqttConfig{});
  broker = a.mqtt.empty() ? file.broker : a.mqtt;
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
  o.ca_file = file.ca_file;
  o.cert_file = file.cert_file;
  o.key_file = file.key_file;
  if (!o.tls && !(o.ca_file.empty() && o.cert_file.empty()))
    throw collect::ConfigError("mqtt: ca_file, cert_file and key_file are for TLS: the broker " +
                               broker + " needs mqtts://");
  o.username = file.username;
  o.password = collect::ReadMqttPassword(file).value_or("");
  // Two collectors on one broker need their own ids, or each connection
  // throws the other off.
  o.client_id = a.mqtt_id.empty() ? file.client_id : a.mqtt_id;
  if (o.client_id.empty()) {
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    o.client_id = "ravodur-collect-" + std::string(host) + "-" + std::to_string(getpid());
  }
  // A refused login or a failed handshake is said at once; the messages
  // wait while the sink retries.
  o.report = [](const std::string& what) {
    std::cerr << "ravodur: collect: mqtt: " << what << std::endl;
  };
  return o;
}

}  // namespace

int RunCollect(const std::vector<std::string>& argv) {
  const CollectArgs a = Parse(argv);
  collect::Config config;
  try {
    config = collect::LoadConfig(a.config);
  } catch (const collect::ConfigError& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  if (a.check) {
    std::cout << a.config << ": " << config.plcs.size() << " PLCs, fine" << std::endl;
    return 0;
  }
  std::string broker;
  std::optional<collect::MqttSink::Options> mqtt_options;
  try {
    mqtt_options = MqttOptions(a, config, broker);
  } catch (const collect::ConfigError& e) {
    std::cerr << a.config << ": " << e.what() << std::endl;
    return 2;
  }
  std::unique_ptr<collect::SqliteSink> db;
  std::unique_ptr<collect::MqttSink> mqtt;
  std::unique_ptr<collect::StreamSink> out;
  if (!a.no_db)
    db = std::make_unique<collect::SqliteSink>(
        a.db, collect::SqliteSink::Options{.retention_seconds =
                                               static_cast<double>(config.retention_seconds)});
  if (mqtt_options) {
    // What waits for the broker beyond memory waits in the database.
    if (db) mqtt_options->outbox_path = a.db;
    try {
      mqtt = std::make_unique<collect::MqttSink>(*mqtt_options);
    } catch (const std::runtime_error& e) {
      std::cerr << "ravodur: collect: " << e.what() << std::endl;
      return 2;
    }
  }
  if (!a.stdout_format.empty())
    out = std::make_unique<collect::StreamSink>(
        std::cout, a.stdout_format == "csv" ? collect::StreamSink::Format::kCsv
                                            : collect::StreamSink::Format::kJsonLines);
  // A socket per PLC: a thousand PLCs pass the usual soft limit of 1,024
  // descriptors, so the limit is raised as far as it goes.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  collect::Collector collector(std::move(config));
  if (db) collector.AddSink(db.get());
  if (mqtt) collector.AddSink(mqtt.get());
  if (out) collector.AddSink(out.get());

  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::cerr << "collecting from " << collector.config().plcs.size() << " PLCs"
            << (db ? " into " + a.db : "") << (mqtt ? ", MQTT " + broker : "") << std::endl;
  int status = 0;
  try {
    collector.Run(stop_requested, a.seconds);
  } catch (const std::exception& e) {
    // A sink that cannot write (a full disk) has stopped the run; what the
    // others hold is still accounted for.
    std::cerr << "ravodur: collect: " << e.what() << std::endl;
    status = 2;
  }
  const auto& s = collector.stats();
  std::cerr << "collected " << s.samples << " samples: " << s.requests << " requests, "
            << s.failures << " failed, " << s.missed_deadlines << " missed deadlines" << std::endl;
  // The run has flushed what the broker would take.
  if (mqtt) status = std::max(status, ReportUndelivered(*mqtt, db ? a.db : ""));
  return status;
}

}  // namespace ravodur::cli
