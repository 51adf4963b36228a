/*
 * Reads a TOML file of [[plc]] tables into named ClientOptions. ReadFile parses the text, checks
 * the top-level keys and runs ReadPlc on each table. ReadPlc checks every key through String,
 * Integer and Choice. All of them add to one Problems value instead of stopping at the first
 * fault, so the thrown Error lists every problem at once. Only a file with no problems reaches the
 * permission check, which refuses a password-holding file that OpenToOthers flags. LoadNamedPlc
 * and PlcNames both go through ReadFile, so one bad table fails a lookup of any name.
 */
#include "client/plc_file.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "client/secret_file.h"
#include "ravodur/error.h"

namespace ravodur {

namespace {

// The keys of a [[plc]] table: the collector's, then the route.
constexpr std::string_view kKeys[] = {"name",      "host",       "port",       "frame",    "code",
                                      "transport", "timeout_ms", "local_port", "network",  "pc",
                                      "module_io", "station",    "series",     "password", "group"};

// name stays empty when the table's name is missing, not a string or empty; ReadFile skips such
// entries because a problem is already recorded for them.
struct NamedOptions {
  std::string name;
  ClientOptions options;
};

// Every problem of the file, each with where it is.
class Problems {
 public:
  explicit Problems(std::string path) : path_(std::move(path)) {}

  // Each problem becomes one "path:line: key: what" line, joined by newlines; text_ stays empty
  // until the first problem.
  void Add(const toml::source_region& at, const std::string& key, const std::string& what) {
    text_ += (text_.empty() ? "" : "\n") + path_ + ":" + std::to_string(at.begin.line) + ": " +
             key + ": " + what;
  }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  std::string text_;
};

// An absent key gives nullopt with no problem, so the ClientOptions default stands. A present key
// that is not a string is recorded and also gives nullopt.
std::optional<std::string> String(Problems& p, const toml::table& t, const std::string& path,
                                  std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (const auto* s = n->as_string()) return s->get();
  p.Add(n->source(), path + "." + std::string(key), "must be a string");
  return std::nullopt;
}

std::optional<int64_t> Integer(Problems& p, const toml::table& t, const std::string& path,
                               std::string_view key, int64_t lo, int64_t hi) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  const auto* i = n->as_integer();
  const std::string where = path + "." + std::string(key);
  if (i == nullptr) {
    p.Add(n->source(), where, "must be an integer");
  } else if (i->get() < lo || i->get() > hi) {
    p.Add(n->source(), where,
          std::to_string(i->get()) + " is out of range " + std::to_string(lo) + ".." +
              std::to_string(hi));
  } else {
    return i->get();
  }
  return std::nullopt;
}

// One of the words in choices, whose index it gives.
std::optional<size_t> Choice(Problems& p, const toml::table& t, const std::string& path,
                             std::string_view key,
                             std::initializer_list<std::string_view> choices) {
  const auto text = String(p, t, path, key);
  if (!text) return std::nullopt;
  size_t i = 0;
  std::string listed;
  for (std::string_view c : choices) {
    if (c == *text) return i;
    // i is bumped inside the test, so i == size holds at the last choice. With frame = "X" the
    // message reads "'X' is not 1E, 3E or 4E".
    listed += (i++ == 0 ? "" : i == choices.size() ? " or " : ", ") + std::string(c);
  }
  p.Add(t.get(key)->source(), path + "." + std::string(key), "'" + *text + "' is not " + listed);
  return std::nullopt;
}

NamedOptions ReadPlc(Problems& p, const toml::table& t, const std::string& path) {
  NamedOptions out;
  ClientOptions& o = out.options;
  // Unknown keys are recorded, but reading goes on, so one pass reports them together with bad
  // values. "group" is listed as known but never read.
  for (const auto& [key, node] : t) {
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key.str();
    if (!known) p.Add(key.source(), path + "." + std::string(key.str()), "unknown key");
  }
  if (const auto name = String(p, t, path, "name")) {
    bool good = !name->empty();
    for (char c : *name) {
      good =
          good && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    }
    in_addr address{};
    if (!good) {
      p.Add(t.get("name")->source(), path + ".name",
            "'" + *name + "' must be letters, digits, '_', '-' or '.'");
    } else if (inet_pton(AF_INET, name->c_str(), &address) == 1 || *name == "localhost") {
      // --plc 192.0.2.10 must reach 192.0.2.10, never another host a
      // name of that spelling points to.
      p.Add(t.get("name")->source(), path + ".name",
            "'" + *name + "' reads as an address: give the PLC a name that does not");
    }
    // The name is kept even when refused, so ReadFile still checks it for duplicates.
    out.name = *name;
  } else if (t.get("name") == nullptr) {
    p.Add(t.source(), path + ".name", "missing");
  }
  if (const auto host = String(p, t, path, "host")) o.host = *host;
  if (const auto v = Integer(p, t, path, "port", 1, 65535)) o.port = static_cast<uint16_t>(*v);
  if (const auto v = Choice(p, t, path, "frame", {"1E", "3E", "4E"}))
    o.frame = *v == 0 ? Frame::k1E : *v == 1 ? Frame::k3E : Frame::k4E;
  if (const auto v = Choice(p, t, path, "code", {"binary", "ascii"}))
    o.code = *v == 0 ? Code::kBinary : Code::kAscii;
  if (const auto v = Choice(p, t, path, "transport", {"udp", "tcp"}))
    o.transport = *v == 0 ? Transport::kUdp : Transport::kTcp;
  if (const auto v = Integer(p, t, path, "timeout_ms", 1, 60000))
    o.timeout = std::chrono::milliseconds(*v);
  if (const auto v = Integer(p, t, path, "local_port", 0, 65535))
    o.local_port = static_cast<uint16_t>(*v);
  // network, pc and station are single bytes and module_io a 16-bit value, so the ranges match the
  // casts below.
  if (const auto v = Integer(p, t, path, "network", 0, 0xFF)) o.network = static_cast<uint8_t>(*v);
  if (const auto v = Integer(p, t, path, "pc", 0, 0xFF)) o.pc = static_cast<uint8_t>(*v);
  if (const auto v = Integer(p, t, path, "module_io", 0, 0xFFFF))
    o.module_io = static_cast<uint16_t>(*v);
  if (const auto v = Integer(p, t, path, "station", 0, 0xFF)) o.station = static_cast<uint8_t>(*v);
  if (const auto v = Choice(p, t, path, "series", {"ql", "iqr"}))
    o.series = *v == 0 ? Series::kQL : Series::kIQR;
  // Never quoted back: a problem names the key alone.
  if (const toml::node* n = t.get("password")) {
    // An empty string is refused rather than read as no password, because ReadFile treats an empty
    // password as none when checking the file's mode.
    if (const auto* s = n->as_string(); s != nullptr && !s->get().empty()) {
      o.password = s->get();
    } else {
      p.Add(n->source(), path + ".password", "must be a string that is not empty");
    }
  }
  return out;
}

std::vector<NamedOptions> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error::FromErrno(errno, "cannot read the PLC file " + path);
  struct stat st {};
  // The mode is read now, but it is used only after the whole file has passed its checks.
  if (stat(path.c_str(), &st) != 0)
    throw Error::FromErrno(errno, "cannot read the PLC file " + path);
  std::stringstream text;
  text << in.rdbuf();
  Problems p(path);
  toml::table root;
  try {
    root = toml::parse(text.str(), path);
  } catch (const toml::parse_error& e) {
    // A syntax error leaves no table to check, so the file's only problem is thrown at once.
    p.Add(e.source(), "(syntax)", std::string(e.description()));
    throw Error(errc::kPlcFile, p.text());
  }
  for (const auto& [key, node] : root)
    if (key.str() != "plc") p.Add(key.source(), std::string(key.str()), "unknown key");
  std::vector<NamedOptions> plcs;
  std::map<std::string, int, std::less<>> lines;
  if (const toml::node* n = root.get("plc")) {
    const toml::array* tables = n->as_array();
    // A single [plc] table, "plc = 5" or an array of plain values is refused here.
    if (tables == nullptr || !tables->is_array_of_tables()) {
      p.Add(n->source(), "plc", "must be tables: [[plc]]");
    } else {
      for (size_t i = 0; i < tables->size(); ++i) {
        const toml::table& t = *tables->get(i)->as_table();
        NamedOptions plc = ReadPlc(p, t, "plc[" + std::to_string(i) + "]");
        if (plc.name.empty()) continue;
        const auto [at, fresh] = lines.emplace(plc.name, t.source().begin.line);
        if (!fresh) {
          p.Add(t.get("name")->source(), "plc[" + std::to_string(i) + "].name",
                "'" + plc.name + "' is already the name of the PLC on line " +
                    std::to_string(at->second));
        }
        // A duplicate is still stored, but the recorded problem makes the check below throw before
        // any lookup.
        plcs.push_back(std::move(plc));
      }
    }
  }
  // Every problem of every table goes into one Error, one per line.
  if (!p.empty()) throw Error(errc::kPlcFile, p.text());
  // A password makes the file a secret: one others can read is refused
  // whole, whichever PLC was asked for.
  for (const NamedOptions& plc : plcs) {
    if (plc.options.password.empty()) continue;
    // The message that OpenToOthers returns is appended after "but", and the first PLC with a
    // password is named in it.
    if (const std::string open = OpenToOthers(st.st_mode, path); !open.empty()) {
      throw Error(errc::kPlcFile,
                  "the PLC file " + path + " holds a password (PLC '" + plc.name + "') but" + open);
    }
  }
  return plcs;
}

}  // namespace

std::string PlcFilePath() {
  // A variable set to the empty string counts as unset, so RAVODUR_CONFIG= falls through to the
  // next choice.
  const auto set = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  if (const char* v = set("RAVODUR_CONFIG")) return v;
  if (const char* v = set("XDG_CONFIG_HOME")) return std::string(v) + "/ravodur/plcs.toml";
  if (const char* v = set("HOME")) return std::string(v) + "/.config/ravodur/plcs.toml";
  return "";
}

// ReadFile throws first, so an unknown name is reported only for a valid file. The first match
// wins, and otherwise the message lists the names in file order, e.g. "no PLC named 'x' in f; it
// names press1, press2".
ClientOptions LoadNamedPlc(const std::string& path, std::string_view name) {
  const std::vector<NamedOptions> plcs = ReadFile(path);
  std::string known;
  for (const NamedOptions& plc : plcs) {
    if (plc.name == name) return plc.options;
    known += (known.empty() ? "" : ", ") + plc.name;
  }
  throw Error(errc::kPlcFile, "no PLC named '" + std::string(name) + "' in " + path +
                                  (known.empty() ? ": it names none" : "; it names " + known));
}

// Names come in table order and raise exactly as LoadNamedPlc does, since both read through
// ReadFile.
std::vector<std::string> PlcNames(const std::string& path) {
  std::vector<std::string> names;
  for (const NamedOptions& plc : ReadFile(path)) names.push_back(plc.name);
  return names;
}

}  // namespace ravodur
