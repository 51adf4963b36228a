// The collector's configuration: the PLCs to poll and the groups of tags
// read from each, from a TOML file checked whole before anything is sent.
//
//   [[plc]]
//   name = "press1"            # letters, digits, '_', '-', '.'
//   host = "127.0.0.1"         # default 127.0.0.1
//   port = 5000
//   frame = "3E"               # 1E, 3E (default) or 4E
//   code = "binary"            # binary (default) or ascii
//   transport = "udp"          # udp (default) or tcp
//   timeout_ms = 1000          # how long each request waits for its reply
//   network = 0                # the 3E/4E route: network, pc, module_io,
//   pc = 255                   # station (1E uses only pc)
//
// A [[plc]] table may take a PLC of the named-PLC file (see
// client/plc_file.h) instead, and change what it lists:
//
//   [[plc]]
//   use = "press1"             # its address and settings; name: "press1"
//   timeout_ms = 500           # keys given here win
//
//   [[plc.group]]
//   interval_ms = 100          # how often the group is read (default 1000)
//   retention = "7d"           # optional: this group's samples are kept this
//                              # long instead of the file's retention
//   tags = [
//     { name = "speed", address = "D100", type = "int16" },
//     { name = "temp", address = "D200", type = "float", count = 4, deadband = 0.5 },
//     { name = "run", address = "M0", type = "bool", on_change = true },
//     { name = "fault", address = "D100.3" },   # bit 3 (0 to F) of D100: a bool
//     { name = "oil", address = "D300", scale = 0.1, offset = -40, unit = "degC" },
//   ]
//
// At the top, before the tables:
//
//   retention = "30d"          # samples older than this are deleted from the
//                              # SQLite file (s, m, h or d); default: kept
//
// Types: bool (a bit device's points), int16, uint16, int32, uint32, float,
// double (consecutive words, low word first) and text (count characters,
// two per word). A count above 1 gives the tags name[0], name[1], ...
//
// With series = "iqr" (3E/4E), LTN, LSTN, LCN and LZ hold a 32-bit value a
// point: int32 or uint32 tags, read by random reads of double words. On
// 3E/4E, 'U3E0\G10' is module 3E0's buffer memory from word 10 (a number
// type), read with the module buffer command.
//
// A number's engineering value is raw * scale + offset (scale 1, offset 0
// by default); it is what is recorded, and what a deadband compares. The
// unit is a label carried with the samples and in the SQLite tags table.
//
// An optional [mqtt] table publishes to a broker (options on the command
// line override it). A secret never sits in the file: it names where the
// password is. Relative file names are taken from the file's directory.
//
//   [mqtt]
//   broker = "mqtts://broker.plant:8883"  # HOST[:PORT], mqtt://... or mqtts://... (TLS)
//   client_id = "line1-collector"
//   topic_prefix = "plant/line1"            # default "ravodur": <prefix>/<plc>/<tag>
//   qos = 1                                 # 0, 1 (default) or 2
//   retain = true                           # samples retained (default); statuses always
//   username = "collector"
//   password_env = "RAVODUR_MQTT_PASSWORD"  # or password_file = "mqtt.pass" (mode 600)
//   ca_file = "plant-ca.pem"                # mqtts only; default: the system's CAs
//   cert_file = "collector.pem"             # a client certificate, with key_file
//   key_file = "collector.key"
//
// An optional [postgres] table writes to a PostgreSQL database; its
// connection string is libpq's ("host=db.plant dbname=plant user=collector"
// or "postgresql://collector@db.plant/plant"), completed by the PG*
// environment variables. No password in it: PGPASSWORD or a passfile.
//
//   [postgres]
//   connection = "host=db.plant dbname=plant user=collector"
//
// At the top, plcs_file = "plcs.toml" names the named-PLC file that use
// reads (default: $RAVODUR_CONFIG, else ~/.config/ravodur/plcs.toml).
//
// At the top, shard = "K/N" makes this collector poll only the PLCs that
// fall to shard K of N (see collect/shard.h); --shard overrides it.
#ifndef RAVODUR_COLLECT_CONFIG_H_
#define RAVODUR_COLLECT_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collect/shard.h"
#include "frame/mc_commands.h"
#include "frame/mc_types.h"
#include "frame/strict_address.h"

namespace ravodur::collect {

enum class ValueType : uint8_t { kBool, kInt16, kUInt16, kInt32, kUInt32, kFloat, kDouble, kText };

// "int16", ...
const char* TypeName(ValueType type);

struct TagConfig {
  std::string name;
  std::string address;        // as written
  frame::DeviceAddress head;  // as parsed (D100 of "D100.3"); no device for buffer memory
  // "U3E0\G10": a module's buffer memory, read in words beside the group's
  // device reads.
  std::optional<frame::ModuleBuffer> buffer;
  // "D100.3": a bool taken from this bit of the word read at head.
  std::optional<uint8_t> bit;
  ValueType type = ValueType::kInt16;
  uint32_t count = 1;  // values, or characters for text
  // Only a change larger than this is recorded (numbers only).
  std::optional<double> deadband;
  // Only a change is recorded.
  bool on_change = false;
  // Numbers only: the value recorded is raw * scale + offset.
  double scale = 1;
  double offset = 0;
  std::string unit;  // "degC"; empty when none
  // Its group's retention in seconds; 0: the file's.
  uint64_t retention_seconds = 0;

  // 16-bit words the tag covers (bool: words of 16 points).
  uint32_t Words() const;
};

struct GroupConfig {
  uint32_t interval_ms = 1000;
  // How long the SQLite file keeps the group's samples, in seconds; 0: as
  // long as the file's retention says.
  uint64_t retention_seconds = 0;
  std::vector<TagConfig> tags;
};

enum class LinkKind : uint8_t { kUdp, kTcp };

struct PlcConfig {
  std::string name;
  std::string host = "127.0.0.1";
  uint16_t port = 5000;
  frame::FrameType frame = frame::FrameType::k3E;
  frame::Code code = frame::Code::kBinary;
  frame::Series series = frame::Series::kQL;
  LinkKind transport = LinkKind::kUdp;
  uint32_t timeout_ms = 1000;
  frame::Route route;
  // A group read by one request, over TCP or with 4E, is registered for
  // monitoring once and then read with the monitor command (no device list
  // on the wire); false: multi-block reads always.
  bool monitor = true;
  // The remote password (3E/4E over TCP, or 4E): the PLC's port is
  // unlocked before the first read and again on every new connection.
  // From the named PLC's password, or password_env (an environment
  // variable's name) or password_file (mode 600), read when the
  // configuration is loaded. Never logged.
  std::string password;
  std::vector<GroupConfig> groups;
};

// Where a broker is: HOST, HOST:PORT, [IPv6]:PORT, each optionally after
// mqtt:// (port 1883 by default) or mqtts:// (TLS, port 8883 by default).
struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};
// The address, or nullopt with why set.
std::optional<BrokerAddress> ParseBroker(const std::string& text, std::string& why);

struct MqttConfig {
  std::string broker;  // as written; empty: given on the command line
  std::string client_id;
  std::string topic_prefix = "ravodur";
  int qos = 1;
  bool retain = true;
  std::string username;
  // A login may go to a broker without TLS, in clear: only when set.
  bool login_without_tls = false;
  // The password's source: an environment variable's name or a file name.
  std::string password_env;
  std::string password_file;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The line of each key given, for the start's messages on what the
  // file names (a password file open to others, a CA file missing).
  std::map<std::string, int, std::less<>> lines;
};

// Why a login is refused over plain MQTT (without login_without_tls).
std::string PlainLoginRefused(const std::string& broker);

struct PostgresConfig {
  std::string connection;  // empty: the PG* environment variables alone
  int line = 0;            // of connection, when given
};

struct Config {
  std::vector<PlcConfig> plcs;
  std::optional<Shard> shard;
  std::optional<PostgresConfig> postgres;
  // How long the SQLite file keeps a sample, in seconds; 0 keeps them all.
  uint64_t retention_seconds = 0;
  std::optional<MqttConfig> mqtt;
};

// Every problem found, one per line: "FILE:LINE: KEY: what is wrong".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the TOML text; source names it in messages. Throws
// ConfigError listing every problem.
Config ParseConfig(std::string_view text, const std::string& source);
Config LoadConfig(const std::string& path);

// The password that mqtt names (nullopt when it names none): the
// environment variable's value, or the file's content less its trailing
// newline. A file that its group or others may open is refused, as ssh
// refuses such a key. Throws ConfigError saying what is wrong, never with
// the secret.
std::optional<std::string> ReadMqttPassword(const MqttConfig& mqtt);

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_CONFIG_H_
