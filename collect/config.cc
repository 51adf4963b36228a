/*
 * Turns the collector's TOML configuration into a Config, gathering every problem with its file,
 * line and key instead of stopping at the first one, then throwing a single ConfigError that holds
 * them all. ParseConfig reads the top-level keys, [postgres] and [mqtt], then hands each [[plc]]
 * table to ReadPlc. ReadPlc folds in a named PLC (use), its password and its own settings, then
 * reads its groups and, through ReadTag, their tags. One Checker is passed through every reader; a
 * bad value is reported and the default is left in place, so checking carries on. Topic lengths
 * are checked last, and only when nothing else failed.
 */
#include "collect/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/module_buffer.h"
#include "client/plc_file.h"
#include "client/secret_file.h"
#include "collect/plan.h"
#include "ravodur/error.h"

namespace ravodur::collect {

namespace {

struct TypeEntry {
  std::string_view name;
  ValueType type;
};
// ReadTag scans this table to map a spelling to a type, and TypeName scans it to map a type back.
// The list of names in ReadTag's error text is written out by hand and has to match this table.
constexpr TypeEntry kTypes[] = {
    {"bool", ValueType::kBool},     {"int16", ValueType::kInt16},   {"uint16", ValueType::kUInt16},
    {"int32", ValueType::kInt32},   {"uint32", ValueType::kUInt32}, {"float", ValueType::kFloat},
    {"double", ValueType::kDouble}, {"text", ValueType::kText},
};

// Collects problems with where they are.
class Checker {
 public:
  explicit Checker(std::string source) : source_(std::move(source)) {}

  // Each problem reads "source:line: key: what", using the line where the value or table starts,
  // e.g. "plant.toml:12: plc[0].port: 70000 is out of range 1..65535".
  void Add(const toml::source_region& at, const std::string& key, const std::string& what) {
    std::ostringstream line;
    line << source_ << ":" << at.begin.line << ": " << key << ": " << what;
    problems_.push_back(line.str());
  }
  bool ok() const { return problems_.empty(); }
  std::string Text() const {
    std::string out;
    // Joined with newlines, with no trailing newline, so Text() is the whole message of the
    // ConfigError.
    for (const auto& p : problems_) out += (out.empty() ? "" : "\n") + p;
    return out;
  }

  // Reports every key of table not in allowed.
  void OnlyKeys(const toml::table& table, const std::string& path,
                std::initializer_list<std::string_view> allowed) {
    // Each key is compared against every allowed name. Keys are reported, not dropped, so a
    // misspelt key such as "intervall_ms" cannot pass silently as a default.
    for (const auto& [key, node] : table) {
      bool known = false;
      for (auto a : allowed) known = known || a == key.str();
      if (!known) Add(key.source(), Join(path, key.str()), "unknown key");
    }
  }

  // At the root the path is empty, so root keys are reported bare ("shard"); under a table they
  // are dotted ("plc[0]" and "host" give "plc[0].host").
  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  // A string value, or nullopt (reported when present and not a string).
  std::optional<std::string> String(const toml::table& t, const std::string& path,
                                    std::string_view key) {
    // A missing key is not reported here; each caller decides whether absence is an error by
    // checking t.get itself.
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* s = n->as_string()) {
      // The C libraries a text goes through (SQLite's text, libmosquitto,
      // libpq) would cut it at a NUL: refused rather than stored cut.
      if (s->get().find('\0') == std::string::npos) return s->get();
      Add(n->source(), Join(path, key), "must not hold a NUL character (\\u0000)");
      return std::nullopt;
    }
    Add(n->source(), Join(path, key), "must be a string");
    return std::nullopt;
  }

  // An integer within [lo, hi], or nullopt (reported when present and bad).
  std::optional<int64_t> Integer(const toml::table& t, const std::string& path,
                                 std::string_view key, int64_t lo, int64_t hi) {
    // Bounds are inclusive. A TOML float such as 5.0 is not an integer and is reported, even when
    // it is whole.
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    const auto* i = n->as_integer();
    if (i == nullptr) {
      Add(n->source(), Join(path, key), "must be an integer");
      return std::nullopt;
    }
    if (i->get() < lo || i->get() > hi) {
      Add(n->source(), Join(path, key),
          std::to_string(i->get()) + " is out of range " + std::to_string(lo) + ".." +
              std::to_string(hi));
      return std::nullopt;
    }
    return i->get();
  }

  // true or false, or nullopt (reported when present and not a boolean).
  std::optional<bool> Boolean(const toml::table& t, const std::string& path, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::nullopt;
    if (const auto* b = n->as_boolean()) return b->get();
    Add(n->source(), Join(path, key), "must be true or false");
    return std::nullopt;
  }

  // A name usable in a topic and a table: letters, digits, '_', '-', '.'.
  void Name(const toml::table& t, const std::string& path, std::string& out,
            const toml::source_region& owner) {
    // A missing name has no node of its own, so it is reported at owner, the enclosing table's
    // region. An empty name fails the character check because good starts false.
    const auto name = String(t, path, "name");
    if (!name) {
      if (t.get("name") == nullptr) Add(owner, Join(path, "name"), "missing");
      return;
    }
    bool good = !name->empty();
    for (char c : *name)
      good =
          good && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    if (!good)
      Add(t.get("name")->source(), Join(path, "name"),
          "'" + *name + "' must be letters, digits, '_', '-' or '.'");
    // The name is stored even when it was refused, so later duplicate checks still see it; the
    // parse fails anyway because the problem is already recorded.
    out = *name;
  }

 private:
  std::string source_;
  std::vector<std::string> problems_;
};

// The array of tables at key (an array of inline tables or [[key]]).
const toml::array* Tables(Checker& c, const toml::table& t, const std::string& path,
                          std::string_view key) {
  // Returns nullptr both when the key is absent and when it is the wrong kind. Callers tell the
  // two apart with t.get(key) and add "missing" only for absence, since the wrong kind is already
  // reported here.
  const toml::node* n = t.get(key);
  if (n == nullptr) return nullptr;
  const toml::array* a = n->as_array();
  if (a == nullptr || !a->is_array_of_tables()) {
    c.Add(n->source(), Checker::Join(path, key), "must be an array of tables");
    return nullptr;
  }
  return a;
}

// "30d": a whole number and one unit, s, m, h or d; in seconds.
std::optional<uint64_t> ReadRetention(Checker& c, const toml::table& t, const std::string& path) {
  // from_chars must read at least one digit and stop exactly one character before the end, and
  // that character picks the unit. "30d" gives n = 30 and unit 86400, so 2592000 seconds. "30" (no
  // unit), "-5d" (unsigned parse fails) and "30dd" all leave unit at 0 and are reported.
  const auto text = c.String(t, path, "retention");
  if (!text) return std::nullopt;
  const toml::source_region& at = t.get("retention")->source();
  uint64_t n = 0;
  const char* end = text->data() + text->size();
  const auto r = std::from_chars(text->data(), end, n);
  uint64_t unit = 0;
  if (r.ec == std::errc() && r.ptr + 1 == end && r.ptr != text->data()) {
    switch (*r.ptr) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
    }
  }
  // Ten years is more than any disk keeps of a plant; beyond it, a typo.
  if (unit == 0 || n == 0 || n > 3650 * 86400 / unit) {
    c.Add(at, Checker::Join(path, "retention"),
          "'" + *text + "' is not a whole number above 0 and a unit, s, m, h or d, like \"30d\"");
    return std::nullopt;
  }
  // Cannot overflow: n is at most 3650 * 86400 / unit, so the product is at most ten years in
  // seconds.
  return n * unit;
}

// The order of checks matters. The type is settled before deadband, scale and offset, because
// those are refused for text and bool. Address parsing comes last because its final checks depend
// on the type and on the PLC's frame settings.
void ReadTag(Checker& c, const toml::table& t, const std::string& path, const PlcConfig& plc,
             TagConfig& tag) {
  c.OnlyKeys(
      t, path,
      {"name", "address", "type", "count", "deadband", "on_change", "scale", "offset", "unit"});
  c.Name(t, path, tag.name, t.source());
  // ravodur/<plc>/status carries the PLC's online state.
  if (tag.name == "status")
    c.Add(t.get("name")->source(), Checker::Join(path, "name"),
          "'status' is the PLC's own status topic: choose another name");
  const auto address = c.String(t, path, "address");
  // "D100.3" is one bit of a word: a bool, whatever the type says.
  const bool word_bit = address && address->find('.') != std::string::npos;
  if (word_bit) tag.type = ValueType::kBool;
  bool typed = true;
  // typed stays true when no type is given. It becomes false for an unknown or conflicting type,
  // and that skips the device and fit checks at the end, which would otherwise add misleading
  // follow-on problems.
  if (const auto type = c.String(t, path, "type")) {
    typed = false;
    for (const auto& e : kTypes)
      if (e.name == *type) {
        tag.type = e.type;
        typed = true;
      }
    if (!typed) {
      c.Add(
          t.get("type")->source(), Checker::Join(path, "type"),
          "'" + *type + "' is not one of bool, int16, uint16, int32, uint32, float, double, text");
    } else if (word_bit && tag.type != ValueType::kBool) {
      c.Add(t.get("type")->source(), Checker::Join(path, "type"),
            "'" + *address + "' is one bit of a word: its type is bool, not " + *type);
      tag.type = ValueType::kBool;
      typed = false;
    }
  }
  // 7680 is the upper bound accepted here; a word bit accepts only 1, and any other count leaves
  // tag.count unchanged.
  if (const auto count = c.Integer(t, path, "count", 1, 7680)) {
    if (word_bit && *count != 1)
      c.Add(t.get("count")->source(), Checker::Join(path, "count"),
            "'" + *address + "' is one bit of a word: its count is 1");
    else
      tag.count = static_cast<uint32_t>(*count);
  }
  // A value that is not a number, or is negative, is refused. The deadband is kept only for
  // numeric types, as judged by the type settled above.
  if (const toml::node* n = t.get("deadband")) {
    const auto d = n->value<double>();
    if (!d || *d < 0) {
      c.Add(n->source(), Checker::Join(path, "deadband"), "must be a number of 0 or more");
    } else if (tag.type == ValueType::kText || tag.type == ValueType::kBool) {
      c.Add(n->source(), Checker::Join(path, "deadband"), "only numbers have a deadband");
    } else {
      tag.deadband = *d;
    }
  }
  // scale and offset share one loop through pointers into the tag. Infinite and NaN values, which
  // TOML allows, are refused. The message picks "a scale" or "an offset" by the key's first
  // letter.
  for (const auto& [key, out] : {std::pair<const char*, double*>{"scale", &tag.scale},
                                 std::pair<const char*, double*>{"offset", &tag.offset}}) {
    const toml::node* n = t.get(key);
    if (n == nullptr) continue;
    const auto d = n->value<double>();
    if (!d || !std::isfinite(*d))
      c.Add(n->source(), Checker::Join(path, key), "must be a number");
    else if (tag.type == ValueType::kText || tag.type == ValueType::kBool)
      c.Add(n->source(), Checker::Join(path, key),
            std::string("only numbers have a") + (key[0] == 's' ? " scale" : "n offset"));
    else
      *out = *d;
  }
  if (auto unit = c.String(t, path, "unit")) tag.unit = *unit;
  if (auto on_change = c.Boolean(t, path, "on_change")) tag.on_change = *on_change;
  // When address is present but not a string, String has already reported it, so "missing" is
  // added only when the key is absent.
  if (!address) {
    if (t.get("address") == nullptr) c.Add(t.source(), Checker::Join(path, "address"), "missing");
    return;
  }
  tag.address = *address;
  const toml::source_region& at = t.get("address")->source();
  // A word bit is never tried as a module buffer. Any other address is first given to
  // ParseModuleBuffer: an exception becomes the address's problem, a returned buffer makes the tag
  // a buffer read, and otherwise the plain device parser decides.
  std::optional<frame::ModuleBuffer> buffer;
  try {
    if (!word_bit) buffer = ParseModuleBuffer(*address);
  } catch (const std::exception& e) {
    c.Add(at, Checker::Join(path, "address"), e.what());
    return;
  }
  if (buffer) {
    tag.buffer = buffer;
  } else if (word_bit) {
    const auto parsed = frame::ParseStrictWordBit(*address);
    if (!parsed.ok()) {
      c.Add(at, Checker::Join(path, "address"), parsed.error);
      return;
    }
    tag.head = parsed.value.word;
    tag.bit = parsed.value.bit;
  } else {
    const auto parsed = frame::ParseStrictAddress(*address);
    if (!parsed.ok()) {
      c.Add(at, Checker::Join(path, "address"), parsed.error);
      return;
    }
    tag.head = parsed.value;
  }
  // With a bad type, the bit-device and size checks would judge the wrong shape, so they are
  // skipped; the type's own problem is already recorded.
  if (!typed) return;
  // A bool needs a bit device unless it names one bit of a word or a module buffer. For example,
  // "D100" typed bool is refused, while "D100.3" and "M100" are accepted.
  if (tag.type == ValueType::kBool && !tag.bit && !tag.buffer &&
      tag.head.device->kind != frame::DeviceKind::kBit) {
    c.Add(at, Checker::Join(path, "address"),
          "bool needs a bit device (M, X, Y, B...); " + *address + " holds words");
    return;
  }
  // The frame's own encoder judges whether one request can read the tag.
  if (const auto why = CheckTagFits(plc, tag)) c.Add(at, Checker::Join(path, "address"), *why);
}

// use = "press1": the settings of that PLC of the named-PLC file, which the
// table's own keys then change.
void ReadUse(Checker& c, const toml::table& t, const std::string& path,
             const std::string& plcs_file, PlcConfig& plc) {
  // The PLC takes the use name and every setting of that entry in the named-PLC file. ReadPlc
  // applies the table's own keys afterwards, so they override it. Any frame other than 1E or 3E
  // maps to 4E. A lookup failure is reported at the use key.
  const auto use = c.String(t, path, "use");
  if (!use) return;
  plc.name = *use;
  try {
    const ClientOptions o = LoadNamedPlc(plcs_file, *use);
    plc.host = o.host;
    plc.port = o.port;
    plc.frame = o.frame == Frame::k1E   ? frame::FrameType::k1E
                : o.frame == Frame::k3E ? frame::FrameType::k3E
                                        : frame::FrameType::k4E;
    plc.code = o.code == Code::kBinary ? frame::Code::kBinary : frame::Code::kAscii;
    plc.transport = o.transport == Transport::kUdp ? LinkKind::kUdp : LinkKind::kTcp;
    plc.timeout_ms = static_cast<uint32_t>(o.timeout.count());
    plc.route = {o.network, o.pc, o.module_io, o.station};
    plc.series = o.series == Series::kIQR ? frame::Series::kIQR : frame::Series::kQL;
    plc.password = o.password;
  } catch (const Error& e) {
    c.Add(t.get("use")->source(), Checker::Join(path, "use"), e.what());
  }
}

// password_env or password_file: the secret itself, read now; a problem
// names the key and the source, never the secret.
void ReadPlcPassword(Checker& c, const toml::table& t, const std::string& path,
                     const std::filesystem::path& dir, PlcConfig& plc) {
  // Both keys together are refused and neither is applied. An unset or empty variable, an
  // unreadable or empty file are each reported under their key, and the password taken from use
  // stays in place.
  const auto env = c.String(t, path, "password_env");
  const auto file = c.String(t, path, "password_file");
  if (env && file) {
    c.Add(t.get("password_file")->source(), Checker::Join(path, "password_file"),
          "give password_env or password_file, not both");
    return;
  }
  if (env) {
    const char* value = std::getenv(env->c_str());
    if (value == nullptr || *value == '\0') {
      c.Add(t.get("password_env")->source(), Checker::Join(path, "password_env"),
            "the environment has no " + *env);
    } else {
      plc.password = value;
    }
  } else if (file) {
    // A relative file name is taken from the configuration file's directory, e.g. "secrets/press1"
    // beside "/etc/rav/plant.toml" becomes "/etc/rav/secrets/press1". ReadSecretFile's problem
    // text follows the name directly.
    const std::string name = (dir / *file).lexically_normal().string();
    std::string password;
    const std::string problem = ReadSecretFile(name, password);
    if (!problem.empty() || password.empty()) {
      c.Add(t.get("password_file")->source(), Checker::Join(path, "password_file"),
            name + (problem.empty() ? " is empty" : problem));
    } else {
      plc.password = password;
    }
  }
}

void ReadPlc(Checker& c, const toml::table& t, const std::string& path,
             const std::string& plcs_file, const std::filesystem::path& dir, PlcConfig& plc) {
  c.OnlyKeys(
      t, path,
      {"name", "use", "host", "port", "frame", "code", "transport", "timeout_ms", "network", "pc",
       "module_io", "station", "series", "monitor", "password_env", "password_file", "group"});
  // use runs first so that every later key, the password included, can override what it copied.
  ReadUse(c, t, path, plcs_file, plc);
  ReadPlcPassword(c, t, path, dir, plc);
  // name is read when given, or when there is no use to supply one; with neither present, Name
  // reports it as missing.
  if (t.get("name") != nullptr || t.get("use") == nullptr) c.Name(t, path, plc.name, t.source());
  if (auto v = c.Integer(t, path, "network", 0, 0xFF)) plc.route.network = static_cast<uint8_t>(*v);
  if (auto v = c.Integer(t, path, "pc", 0, 0xFF)) plc.route.pc = static_cast<uint8_t>(*v);
  if (auto v = c.Integer(t, path, "module_io", 0, 0xFFFF))
    plc.route.module_io = static_cast<uint16_t>(*v);
  if (auto v = c.Integer(t, path, "station", 0, 0xFF)) plc.route.station = static_cast<uint8_t>(*v);
  if (auto host = c.String(t, path, "host")) plc.host = *host;
  if (auto port = c.Integer(t, path, "port", 1, 65535)) plc.port = static_cast<uint16_t>(*port);
  if (auto timeout = c.Integer(t, path, "timeout_ms", 1, 60000))
    plc.timeout_ms = static_cast<uint32_t>(*timeout);
  if (auto f = c.String(t, path, "frame")) {
    if (*f == "1E")
      plc.frame = frame::FrameType::k1E;
    else if (*f == "3E")
      plc.frame = frame::FrameType::k3E;
    else if (*f == "4E")
      plc.frame = frame::FrameType::k4E;
    else
      c.Add(t.get("frame")->source(), Checker::Join(path, "frame"),
            "'" + *f + "' is not 1E, 3E or 4E");
  }
  if (auto code = c.String(t, path, "code")) {
    if (*code == "binary")
      plc.code = frame::Code::kBinary;
    else if (*code == "ascii")
      plc.code = frame::Code::kAscii;
    else
      c.Add(t.get("code")->source(), Checker::Join(path, "code"),
            "'" + *code + "' is not binary or ascii");
  }
  if (auto series = c.String(t, path, "series")) {
    if (*series == "ql")
      plc.series = frame::Series::kQL;
    else if (*series == "iqr")
      plc.series = frame::Series::kIQR;
    else
      c.Add(t.get("series")->source(), Checker::Join(path, "series"),
            "'" + *series + "' is not ql or iqr");
  }
  if (auto monitor = c.Boolean(t, path, "monitor")) plc.monitor = *monitor;
  if (auto tr = c.String(t, path, "transport")) {
    if (*tr == "udp")
      plc.transport = LinkKind::kUdp;
    else if (*tr == "tcp")
      plc.transport = LinkKind::kTcp;
    else
      c.Add(t.get("transport")->source(), Checker::Join(path, "transport"),
            "'" + *tr + "' is not udp or tcp");
  }
  // The PLC keeps an unlock per connection (TCP) or sending port (UDP,
  // each socket of the pool unlocked at its first use); 1E has none.
  if (!plc.password.empty() && plc.frame == frame::FrameType::k1E)
    c.Add(t.source(), Checker::Join(path, "password"),
          "1E has no remote password: give frame 3E or 4E");
  // Groups come last so that ReadTag's CheckTagFits sees the final frame, code and series of this
  // PLC.
  const toml::array* groups = Tables(c, t, path, "group");
  if (groups == nullptr) {
    if (t.get("group") == nullptr)
      c.Add(t.source(), Checker::Join(path, "group"), "no group of tags");
    return;
  }
  // Maps each tag name of this PLC, across all of its groups, to the line of its first table, so a
  // duplicate can cite the earlier line.
  std::map<std::string, int> tag_lines;
  for (size_t g = 0; g < groups->size(); ++g) {
    const toml::table& gt = *groups->get(g)->as_table();
    const std::string gpath = path + ".group[" + std::to_string(g) + "]";
    GroupConfig group;
    c.OnlyKeys(gt, gpath, {"interval_ms", "retention", "tags"});
    // From 1 ms to one day (86,400,000 ms); when absent, the GroupConfig default stays.
    if (auto i = c.Integer(gt, gpath, "interval_ms", 1, 86'400'000))
      group.interval_ms = static_cast<uint32_t>(*i);
    if (auto r = ReadRetention(c, gt, gpath)) group.retention_seconds = *r;
    const toml::array* tags = Tables(c, gt, gpath, "tags");
    if (tags == nullptr) {
      if (gt.get("tags") == nullptr) c.Add(gt.source(), Checker::Join(gpath, "tags"), "no tags");
      // The group is pushed even without tags, keeping plc.groups in step with the TOML group
      // array, which CheckTopics walks by index.
      plc.groups.push_back(std::move(group));
      continue;
    }
    for (size_t i = 0; i < tags->size(); ++i) {
      const toml::table& tt = *tags->get(i)->as_table();
      const std::string tpath = gpath + ".tags[" + std::to_string(i) + "]";
      TagConfig tag;
      ReadTag(c, tt, tpath, plc, tag);
      // Set after ReadTag and after the group's retention was read, so every tag carries its
      // group's retention, or the GroupConfig default when the group gives none.
      tag.retention_seconds = group.retention_seconds;
      if (!tag.name.empty()) {
        const auto [it, fresh] = tag_lines.emplace(tag.name, tt.source().begin.line);
        if (!fresh)
          c.Add(tt.get("name")->source(), Checker::Join(tpath, "name"),
                "'" + tag.name + "' is already a tag of this PLC (line " +
                    std::to_string(it->second) + ")");
      }
      group.tags.push_back(std::move(tag));
    }
    plc.groups.push_back(std::move(group));
  }
}

}  // namespace

// Builds the message for a username sent to a broker without TLS; ReadMqtt uses it for
// mqtt.username.
std::string PlainLoginRefused(const std::string& broker) {
  return "a login to " + broker +
         " (no TLS) would go in clear: give an mqtts:// broker, or set login_without_tls = true";
}

namespace {

// The [mqtt] table. dir: the configuration file's directory, for relative
// file names.
void ReadMqtt(Checker& c, const toml::table& t, const std::filesystem::path& dir,
              MqttConfig& mqtt) {
  const std::string path = "mqtt";
  c.OnlyKeys(t, path,
             {"broker", "client_id", "topic_prefix", "qos", "retain", "username", "password_env",
              "password_file", "ca_file", "cert_file", "key_file", "login_without_tls"});
  // An empty string is reported but still stored; the problem already fails the parse.
  auto text = [&](std::string_view key, std::string& out) {
    if (auto v = c.String(t, path, key)) {
      if (v->empty()) c.Add(t.get(key)->source(), Checker::Join(path, key), "must not be empty");
      out = *v;
    }
  };
  // Relative names are resolved against the configuration file's directory ("ca.pem" beside
  // "/etc/rav/x.toml" gives "/etc/rav/ca.pem"). An absolute name replaces dir under
  // std::filesystem's operator/, so it stays as given.
  auto file = [&](std::string_view key, std::string& out) {
    text(key, out);
    if (!out.empty()) out = (dir / out).lexically_normal().string();
  };
  // Records the starting line of each key of [mqtt] by name, in mqtt.lines.
  for (const auto& [key, node] : t) mqtt.lines.emplace(key.str(), node.source().begin.line);
  text("broker", mqtt.broker);
  text("client_id", mqtt.client_id);
  // Each condition refuses one shape. For example, "plant/line1" is accepted, while "plant/#",
  // "$SYS", "/plant" and "plant/" are each refused. The prefix is stored even when refused, since
  // the recorded problem fails the parse.
  if (auto prefix = c.String(t, path, "topic_prefix")) {
    // Wildcards cannot be published to, and '$' topics are the broker's.
    const bool good = !prefix->empty() && prefix->find_first_of("+#") == std::string::npos &&
                      prefix->find('\0') == std::string::npos && prefix->front() != '$' &&
                      prefix->front() != '/' && prefix->back() != '/';
    if (!good)
      c.Add(t.get("topic_prefix")->source(), "mqtt.topic_prefix",
            "'" + *prefix +
                "' is not a topic prefix: levels split by '/', without '+', '#', a leading '$' or "
                "a '/' at either end");
    mqtt.topic_prefix = *prefix;
  }
  if (auto qos = c.Integer(t, path, "qos", 0, 2)) mqtt.qos = static_cast<int>(*qos);
  if (auto retain = c.Boolean(t, path, "retain")) mqtt.retain = *retain;
  text("username", mqtt.username);
  if (auto v = c.Boolean(t, path, "login_without_tls")) mqtt.login_without_tls = *v;
  text("password_env", mqtt.password_env);
  file("password_file", mqtt.password_file);
  file("ca_file", mqtt.ca_file);
  file("cert_file", mqtt.cert_file);
  file("key_file", mqtt.key_file);
  // The broker is parsed only when one is given, and an empty one is already reported by text. An
  // unparsed broker leaves the TLS checks below silent.
  std::optional<BrokerAddress> broker;
  if (!mqtt.broker.empty()) {
    std::string why;
    broker = ParseBroker(mqtt.broker, why);
    if (!broker) c.Add(t.get("broker")->source(), "mqtt.broker", why);
  }
  // These checks test whether keys are present, not whether their values parsed, so a key with a
  // bad value still counts toward the pairing rules.
  if (t.get("password_env") && t.get("password_file"))
    c.Add(t.get("password_file")->source(), "mqtt.password_file",
          "give password_env or password_file, not both");
  for (const char* key : {"password_env", "password_file"})
    if (t.get(key) && !t.get("username"))
      c.Add(t.get(key)->source(), Checker::Join(path, key), "a password needs a username");
  if (t.get("cert_file") && !t.get("key_file"))
    c.Add(t.get("cert_file")->source(), "mqtt.cert_file", "needs key_file, the certificate's key");
  if (t.get("key_file") && !t.get("cert_file"))
    c.Add(t.get("key_file")->source(), "mqtt.key_file", "needs cert_file, the key's certificate");
  if (broker && !broker->tls && !mqtt.username.empty() && !mqtt.login_without_tls)
    c.Add(t.get("username")->source(), "mqtt.username", PlainLoginRefused(mqtt.broker));
  // Certificate files are refused when the broker address has no TLS.
  if (broker && !broker->tls)
    for (const char* key : {"ca_file", "cert_file", "key_file"})
      if (t.get(key))
        c.Add(t.get(key)->source(), Checker::Join(path, key),
              "is for TLS: the broker needs mqtts://");
}

// A shard that ParseShard refuses leaves config.shard empty and is reported at the shard key with
// ParseShard's reason.
void ReadShardKey(Checker& c, const toml::table& root, Config& config) {
  const auto text = c.String(root, "", "shard");
  if (!text) return;
  std::string why;
  config.shard = ParseShard(*text, why);
  if (!config.shard) c.Add(root.get("shard")->source(), "shard", why);
}

void ReadPostgres(Checker& c, const toml::table& t, PostgresConfig& postgres) {
  c.OnlyKeys(t, "postgres", {"connection"});
  if (auto v = c.String(t, "postgres", "connection")) {
    postgres.connection = *v;
    // Keeps the connection key's line in postgres.line.
    postgres.line = static_cast<int>(t.get("connection")->source().begin.line);
  }
}

// MQTT carries a topic's length in two bytes: a longer one makes the
// broker drop the connection on every publish, holding up every PLC.
constexpr size_t kLongestTopic = 65'535;

std::string TopicTooLong(size_t bytes) {
  return "makes an MQTT topic " + std::to_string(bytes) + " bytes long, past 65535";
}

// Every topic a PLC or a tag can publish to fits (PREFIX/PLC/status,
// PREFIX/PLC/TAG, PREFIX/PLC/TAG[N]), said at the name's line. Once the
// rest is fine, so that the tables and the tags read match one to one.
void CheckTopics(Checker& c, const toml::array& plcs, const Config& config) {
  // Without an [mqtt] table, topics are measured with a default MqttConfig's prefix.
  const std::string& prefix = config.mqtt ? config.mqtt->topic_prefix : MqttConfig{}.topic_prefix;
  for (size_t i = 0; i < plcs.size() && i < config.plcs.size(); ++i) {
    const toml::table& t = *plcs.get(i)->as_table();
    const PlcConfig& plc = config.plcs[i];
    const std::string path = "plc[" + std::to_string(i) + "]";
    // The two '/' separators add 2. With the prefix "plant" and the PLC "press1", head is 5 + 6 +
    // 2 = 13, and the status topic is 13 + 6 = 19 bytes.
    const size_t head = prefix.size() + plc.name.size() + 2;  // "PREFIX/PLC/"
    if (head + std::string_view("status").size() > kLongestTopic) {
      // When the name came from use there is no name key, so the use key is pointed at instead, or
      // else the table.
      const toml::node* name = t.get("name") != nullptr ? t.get("name") : t.get("use");
      c.Add(name != nullptr ? name->source() : t.source(), path + ".name",
            TopicTooLong(head + std::string_view("status").size()));
      // A PLC whose status topic is already too long skips its tags, since every tag topic is
      // longer still.
      continue;
    }
    const toml::array* groups = t.get_as<toml::array>("group");
    for (size_t g = 0; g < plc.groups.size(); ++g) {
      const toml::table* gt = groups != nullptr ? groups->get_as<toml::table>(g) : nullptr;
      const toml::array* tags = gt != nullptr ? gt->get_as<toml::array>("tags") : nullptr;
      for (size_t k = 0; k < plc.groups[g].tags.size(); ++k) {
        const TagConfig& tag = plc.groups[g].tags[k];
        size_t longest = head + tag.name.size();
        // Only arrays that are not text publish "[N]", and the longest index decides. A count of
        // 100 adds "99" plus the brackets, 4 bytes.
        if (tag.count > 1 && tag.type != ValueType::kText)
          longest += std::to_string(tag.count - 1).size() + 2;
        if (longest <= kLongestTopic) continue;
        // The TOML tables are looked up by the same indexes as the parsed groups and tags. They
        // match one to one because this runs only when nothing else failed.
        const toml::table* tt = tags != nullptr ? tags->get_as<toml::table>(k) : nullptr;
        const toml::node* name = tt != nullptr ? tt->get("name") : nullptr;
        c.Add(name != nullptr ? name->source() : t.source(),
              path + ".group[" + std::to_string(g) + "].tags[" + std::to_string(k) + "].name",
              TopicTooLong(longest));
      }
    }
  }
}

}  // namespace

std::optional<BrokerAddress> ParseBroker(const std::string& text, std::string& why) {
  BrokerAddress b;
  std::string rest = text;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    const std::string name = rest.substr(0, scheme);
    if (name == "mqtts") {
      b.tls = true;
      b.port = 8883;
    } else if (name != "mqtt") {
      why = "'" + name + "://' is not mqtt:// or mqtts://";
      return std::nullopt;
    }
    rest.erase(0, scheme + 3);
  }
  std::optional<std::string> port_text;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    // After ']' only the end of the text or ':' may follow, so "[::1]x" is refused.
    if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
      why = "bad address '" + text + "'";
      return std::nullopt;
    }
    b.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) port_text = rest.substr(close + 2);
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const size_t colon = rest.find(':');
    b.host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  } else {
    b.host = rest;
  }
  if (b.host.empty()) {
    why = "no host in '" + text + "'";
    return std::nullopt;
  }
  if (b.host.find('/') != std::string::npos) {
    why = "bad address '" + text + "'";
    return std::nullopt;
  }
  if (!port_text) return b;
  // The whole port text must be digits. An empty port ("host:") or "18a3" fails, and so does 0.
  const auto r = std::from_chars(port_text->data(), port_text->data() + port_text->size(), b.port);
  if (r.ec != std::errc() || r.ptr != port_text->data() + port_text->size() || b.port < 1 ||
      b.port > 65535) {
    why = "bad port '" + *port_text + "'";
    return std::nullopt;
  }
  return b;
}

// The environment variable takes precedence over the file. Unlike ParseConfig, this throws at the
// first problem. A variable that is set but empty yields an empty password. With neither key set
// it returns nullopt.
std::optional<std::string> ReadMqttPassword(const MqttConfig& mqtt) {
  if (!mqtt.password_env.empty()) {
    const char* value = std::getenv(mqtt.password_env.c_str());
    if (value == nullptr)
      throw ConfigError("mqtt.password_env: the environment has no " + mqtt.password_env);
    return std::string(value);
  }
  if (mqtt.password_file.empty()) return std::nullopt;
  std::string password;
  const std::string problem = ReadSecretFile(mqtt.password_file, password);
  if (!problem.empty()) throw ConfigError("mqtt.password_file: " + mqtt.password_file + problem);
  return password;
}

// The names are string literals, so data() ends at a NUL. "?" covers a value that is not in the
// table.
const char* TypeName(ValueType type) {
  for (const auto& e : kTypes)
    if (e.type == type) return e.name.data();
  return "?";
}

// Counts 16-bit words. 20 bools need (20 + 15) / 16 = 2 words, and 5 text characters need (5 + 1)
// / 2 = 3 words at two per word. A double takes four words. The line after the switch covers a
// value outside the listed types.
uint32_t TagConfig::Words() const {
  switch (type) {
    case ValueType::kBool:
      return (count + 15) / 16;
    case ValueType::kInt16:
    case ValueType::kUInt16:
      return count;
    case ValueType::kInt32:
    case ValueType::kUInt32:
    case ValueType::kFloat:
      return count * 2;
    case ValueType::kDouble:
      return count * 4;
    case ValueType::kText:
      return (count + 1) / 2;
  }
  return count;
}

// A syntax error is thrown at once, because without a tree there is nothing left to check.
Config ParseConfig(std::string_view text, const std::string& source) {
  Checker c(source);
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    c.Add(e.source(), "(syntax)", std::string(e.description()));
    throw ConfigError(c.Text());
  }
  Config config;
  c.OnlyKeys(root, "", {"plc", "plcs_file", "retention", "mqtt", "shard", "postgres"});
  // The directory of source anchors every relative file name. For a bare "plant.toml" it is empty,
  // so names resolve against the working directory.
  const std::filesystem::path dir = std::filesystem::path(source).parent_path();
  std::string plcs_file = PlcFilePath();
  // plcs_file is read before any [[plc]] table, so every use lookup sees the file chosen here.
  if (auto f = c.String(root, "", "plcs_file")) plcs_file = (dir / *f).string();
  if (auto r = ReadRetention(c, root, "")) config.retention_seconds = *r;
  ReadShardKey(c, root, config);
  if (const toml::node* n = root.get("postgres")) {
    if (const toml::table* t = n->as_table())
      ReadPostgres(c, *t, config.postgres.emplace());
    else
      c.Add(n->source(), "postgres", "must be a table ([postgres])");
  }
  if (const toml::node* n = root.get("mqtt")) {
    if (const toml::table* t = n->as_table()) {
      config.mqtt.emplace();
      ReadMqtt(c, *t, dir, *config.mqtt);
    } else {
      c.Add(n->source(), "mqtt", "must be a table ([mqtt])");
    }
  }
  const toml::array* plcs = Tables(c, root, "", "plc");
  if (plcs == nullptr && root.get("plc") == nullptr)
    c.Add(root.source(), "plc", "no PLC: add a [[plc]] table");
  std::map<std::string, int> plc_lines;
  // A PLC with a refused or missing name still joins config.plcs, so plcs stays in step with the
  // TOML tables by index.
  for (size_t i = 0; plcs != nullptr && i < plcs->size(); ++i) {
    const toml::table& t = *plcs->get(i)->as_table();
    const std::string path = "plc[" + std::to_string(i) + "]";
    PlcConfig plc;
    ReadPlc(c, t, path, plcs_file, dir, plc);
    if (!plc.name.empty()) {
      const auto [it, fresh] = plc_lines.emplace(plc.name, t.source().begin.line);
      // plc.name is non-empty only when name or use gave it, so one of the two nodes exists here.
      if (!fresh)
        c.Add((t.get("name") != nullptr ? t.get("name") : t.get("use"))->source(), path + ".name",
              "'" + plc.name + "' is already a PLC (line " + std::to_string(it->second) + ")");
    }
    config.plcs.push_back(std::move(plc));
  }
  // Run only when every other check passed; see CheckTopics.
  if (c.ok() && plcs != nullptr) CheckTopics(c, *plcs, config);
  if (!c.ok()) throw ConfigError(c.Text());
  return config;
}

// The whole file is read as bytes and passed to ParseConfig, with path as source, so messages and
// relative file names refer to it.
Config LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

}  // namespace ravodur::collect
