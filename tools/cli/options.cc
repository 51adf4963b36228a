#include "tools/cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tools/cli/args.h"
#include "tools/cli/plc_commands.h"
#include "tools/cli/watch.h"

namespace ravodur::cli {

namespace {

using enum ValueKind;
using enum ArgKind;

// The PLC's timer travels as a 16-bit count of 250 ms ticks.
constexpr double kMaxWaitSeconds = 8191;

const OptionSpec kPlcOptions[] = {
    {"plc", "HOST:PORT", "the PLC (or set RAVODUR_PLC); [::1]:PORT for IPv6", kHostPort},
    {"local-port", "N",
     "our UDP port (default 0: chosen by the system,\n"
     "a fresh one for each request); a fixed port lets\n"
     "a late 1E/3E reply pass for a later one's",
     kInteger, 0, 65535},
    {"wait", "SECONDS",
     "the PLC's monitoring time (AcpuWait, default 1);\n"
     "the tool waits twice as long for a reply, rounded\n"
     "to whole seconds (halves to even), and 10 s when\n"
     "that is 0: 0.25 or less waits 10 s",
     kSeconds, 0, kMaxWaitSeconds},
    {"frame", "FRAME", "the MC frame: 1E (default), 3E or 4E", kChoice, 0, 0, "1E 3E 4E"},
    {"code", "CODE", "the frame's code: binary (default) or ascii", kChoice, 0, 0, "binary ascii"},
    {"transport", "PROTO", "udp (default) or tcp: datagrams or a connection", kChoice, 0, 0,
     "udp tcp"},
    {"trace", "",
     "each request and reply as hex on standard error;\n"
     "late replies are marked, dropped strangers counted;\n"
     "ASCII code is shown as its text"},
    {"json", "", "JSON on standard output, for results and errors alike"},
};

constexpr OptionSpec kTypeOption{"type",
                                 "TYPE",
                                 "int16 (default), uint16, int32, uint32, float,\n"
                                 "double (low word first), text or bit",
                                 kChoice,
                                 0,
                                 0,
                                 "int16 uint16 int32 uint32 float double text bit"};

constexpr char kClientNotes[] =
    "The 1E frame in binary code over UDP goes through the Kerrow control;\n"
    "another frame, code or transport, a type of 32 or 64 bits, a random\n"
    "read and the CPU's commands go through the typed client. A failure of\n"
    "the client (no reply, an end code, a malformed reply, a connection\n"
    "error) exits 1 with its message and what it usually means.\n";

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"read",
       "read COUNT values (1-256; via the client 1-960) from ADR, or one at each ADR",
       {{"ADR", kAddress}, {"COUNT|ADR", kCountOrAddress, 1, 256, 192, 960}},
       {{"hex", "", "show integers in hex too"}, kTypeOption},
       "Words of a bit device (M, X, Y, B) hold 16 points each: M0, M16, ...\n"
       "COUNT counts values of the type: 2 int32 are 4 words; with --type text\n"
       "it is the characters, with --type bit the bit points.\n"
       "Several addresses make a random read, one request for all of them\n"
       "(3E and 4E only): 'read D100 M16 TN3 --frame 3E'; int16 and uint16\n"
       "read a word at each, int32, uint32 and float a double word.\n",
       RunRead},
      {"write",
       "write values (int16: -32768..65535 or 0x0000..0xFFFF) from ADR",
       {{"ADR", kAddress}, {"VALUE", kWordValue, 0, 0, 256}},
       {kTypeOption,
        {"size", "BYTES",
         "with --type text: the bytes to fill with the\ntext and zero bytes (default: the text's)",
         kInteger, 1, 1920}},
       "Every VALUE must fit the type (int32: -2147483648 to 4294967295 or\n"
       "0x00000000 to 0xFFFFFFFF; float: a decimal number); with --type text,\n"
       "one TEXT. Nothing is written when any VALUE is bad.\n",
       RunWrite},
      {"read-bits",
       "read COUNT bit points (1-256) from ADR, a bit device",
       {{"ADR", kBitAddress}, {"COUNT", kCount, 1, 256}},
       {},
       "",
       RunReadBits},
      {"write-bits",
       "write bit points (0 or 1) from ADR, a bit device",
       {{"ADR", kBitAddress}, {"BIT", kBit, 0, 0, 256}},
       {},
       "",
       RunWriteBits},
      {"read-string",
       "read a text of at most SIZE characters (1-512) from ADR",
       {{"ADR", kAddress}, {"SIZE", kCount, 1, 512}},
       {},
       "On a terminal, control characters and backslashes are shown escaped\n"
       "(\\n, \\x1B, \\\\); redirected, the text is written as it is.\n",
       RunReadString},
      {"write-string",
       "write TEXT into SIZE bytes (1-512) from ADR",
       {{"ADR", kAddress}, {"SIZE", kCount, 1, 512}, {"TEXT", kText}},
       {{"truncate", "", "store the first SIZE characters of a longer text"},
        {"replace", "", "store characters that have no byte as '?'"}},
       "A text longer than SIZE, or with characters that have no byte in the\n"
       "PLC's character set (ASCII, half-width katakana, U+0080..U+00A0,\n"
       "U+00E0..U+00FF), is refused unless --truncate or --replace is given.\n",
       RunWriteString},
      {"watch",
       "show words (or bits) live, marking changes",
       {{"ADR", kAddress}, {"COUNT", kCount, 1, 256, 1, 960}},
       {{"bits", "", "bit points instead of words (ADR a bit device)"},
        kTypeOption,
        {"interval", "S", "seconds between polls (default 1)", kSeconds, 0, 86400},
        {"count", "N", "stop after N polls (default: until Ctrl-C)", kInteger, 1, 1e9},
        {"log", "FILE", "append one CSV row per poll to FILE", kFile},
        {"jsonl", "FILE", "append one JSON object per poll to FILE", kFile}},
       "In a terminal the table is redrawn in place, fitted to the window;\n"
       "changed values are marked '*', and when a poll fails the last good\n"
       "values stay dimmed, marked '?', with their age. Otherwise one line is\n"
       "printed per poll; with --json one JSON object per poll (JSON Lines).\n"
       "Rows of --log and --jsonl carry the time in ISO 8601 to the\n"
       "millisecond; a new CSV file gets a header row first.\n"
       "Exit status: 0 when the last poll succeeded, 1 when it failed (or\n"
       "none finished), 2 bad input.\n",
       RunWatch},
      {"run",
       "remote RUN: set the CPU running",
       {},
       {{"force", "", "even when another device holds it stopped or paused\n(3E/4E)"}},
       kClientNotes,
       RunRemoteRun,
       true},
      {"stop", "remote STOP: stop the CPU", {}, {}, kClientNotes, RunRemoteStop, true},
      {"pause",
       "remote PAUSE: pause the CPU (3E/4E)",
       {},
       {{"force", "", "even when another device holds it stopped"}},
       kClientNotes,
       RunRemotePause,
       true},
      {"reset", "remote RESET: reset the CPU (3E/4E)", {}, {}, kClientNotes, RunRemoteReset, true},
      {"model", "read the CPU's model name and code", {}, {}, kClientNotes, RunModel, true},
  };
  return commands;
}

bool AllDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool digit =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    if (!digit) return false;
  }
  return true;
}

// A whole number with an optional minus sign, nothing else; nullopt when the
// text is not one (or too long to matter).
std::optional<long> WholeNumber(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (!AllDigits(digits, 10) || digits.size() > 12) return std::nullopt;
  return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// Seconds: digits with an optional fraction, no sign or exponent.
std::optional<double> DecimalSeconds(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !AllDigits(whole, 10)) || (!fraction.empty() && !AllDigits(fraction, 10)))
    return std::nullopt;
  if (whole.size() > 12) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

std::string Shown(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// What an argument's check depends on besides its spec.
struct ArgContext {
  bool client = false;  // through the client: every device, heads up to 24 bits
  ValueType type = ValueType::kInt16;
  bool type_given = false;
  std::string bit_reason = "this command takes";  // "--bits takes"
};

frame::DeviceAddress CheckAddress(const std::string& text, bool bits, const ArgContext& ctx) {
  static const frame::AddressRules client_rules{};
  const auto parsed =
      frame::ParseStrictAddress(text, ctx.client ? client_rules : ControlAddressRules());
  if (!parsed.ok()) throw UsageError(parsed.error);
  if (bits && parsed.value.device->kind != frame::DeviceKind::kBit) {
    throw UsageError(text + " is a word device: " + ctx.bit_reason + " a bit device" +
                     (ctx.client ? "" : " (B, M, X, Y)"));
  }
  return parsed.value;
}

long CheckCount(const ArgSpec& spec, const std::string& name, const std::string& text,
                const ArgContext& ctx) {
  const long max = ctx.client && spec.client_max != 0 ? spec.client_max : spec.max;
  const auto n = AllDigits(text, 10) ? WholeNumber(text) : std::nullopt;
  if (!n) throw UsageError(name + " must be a whole number, not '" + text + "'");
  if (*n < spec.min || *n > max) {
    throw UsageError(name + " must be from " + std::to_string(spec.min) + " to " +
                     std::to_string(max) + ", not " + text);
  }
  return *n;
}

ArgValue CheckArg(const ArgSpec& spec, const std::string& text, const ArgContext& ctx) {
  ArgValue v;
  v.text = text;
  const std::string name(spec.name);
  switch (spec.kind) {
    case kAddress:
    case kBitAddress:
      v.address = CheckAddress(text, spec.kind == kBitAddress || ctx.type == ValueType::kBit, ctx);
      break;
    case kCount:
      v.number = CheckCount(spec, name, text, ctx);
      break;
    case kCountOrAddress:
      // Decided by the caller: here it is a count.
      v.number = CheckCount(spec, "COUNT", text, ctx);
      break;
    case kWordValue: {
      if (ctx.type == ValueType::kBit) return CheckArg({"BIT", kBit}, text, ctx);
      if (ctx.type == ValueType::kText) break;
      if (ctx.type != ValueType::kInt16) {
        v.words = ParseTypedNumber(ctx.type, text, name);
        v.number = v.words[0];
        break;
      }
      std::optional<long> n;
      if (text.size() > 2 && text.size() <= 6 &&
          (text.starts_with("0x") || text.starts_with("0X")) &&
          AllDigits(std::string_view(text).substr(2), 16)) {
        n = std::strtol(text.c_str() + 2, nullptr, 16);
      } else {
        n = WholeNumber(text);
      }
      if (!n)
        throw UsageError(name + " must be a whole number or 0x and hex digits, not '" + text + "'");
      if (*n < -32768 || *n > 65535) {
        throw UsageError(name + " must be from -32768 to 65535 (or 0x0000 to 0xFFFF), not " + text);
      }
      v.number = static_cast<uint16_t>(*n);
      v.words = {static_cast<uint16_t>(*n)};
      break;
    }
    case kBit:
      if (text != "0" && text != "1") throw UsageError("a bit must be 0 or 1, not '" + text + "'");
      v.number = text == "1" ? 1 : 0;
      break;
    case kText:
      break;
  }
  return v;
}

void CheckChoice(const OptionSpec& spec, const std::string& value) {
  std::string_view rest = spec.choices;
  std::string listed;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (word == value) return;
    listed += (listed.empty() ? "" : ", ") + std::string(word);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  throw UsageError("--" + std::string(spec.name) + " must be one of " + listed + ", not '" + value +
                   "'");
}

std::string HelpHint(const CommandSpec& command) {
  return " (see 'ravodur " + std::string(command.name) + " --help')";
}

}  // namespace

std::span<const OptionSpec> PlcOptions() {
  return kPlcOptions;
}

std::span<const CommandSpec> PlcCommands() {
  return Commands();
}

const CommandSpec* FindPlcCommand(std::string_view name) {
  for (const CommandSpec& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<OptionSpec> OptionsOf(const CommandSpec& command) {
  std::vector<OptionSpec> out(std::begin(kPlcOptions), std::end(kPlcOptions));
  out.insert(out.end(), command.options.begin(), command.options.end());
  return out;
}

std::string UsageOf(const CommandSpec& command) {
  std::string out;
  for (const ArgSpec& a : command.args)
    out += (out.empty() ? "" : " ") + std::string(a.name) + (a.max_repeats > 1 ? "..." : "");
  return out;
}

const frame::AddressRules& ControlAddressRules() {
  // The control's head is 16 bits; ControlDevices() narrows decimal heads.
  static const frame::AddressRules rules{.max_number = 0xFFFF, .only = frame::ControlDevices()};
  return rules;
}

double CheckNumber(const OptionSpec& spec, const std::string& text, const std::string& where) {
  std::optional<double> v;
  if (spec.kind == kInteger) {
    const auto n = WholeNumber(text);
    if (!n) throw UsageError(where + " must be a whole number, not '" + text + "'");
    v = static_cast<double>(*n);
  } else {
    v = DecimalSeconds(text);
    if (!v) throw UsageError(where + " must be a number of seconds like 0.5, not '" + text + "'");
  }
  if (*v < spec.min || *v > spec.max) {
    throw UsageError(where + " must be from " + Shown(spec.min) + " to " + Shown(spec.max) +
                     ", not " + text);
  }
  return *v;
}

PlcTarget ParsePlcTarget(const std::string& text, const std::string& where) {
  PlcTarget target;
  std::string port;
  const std::string form =
      where + " must be HOST:PORT (IPv6 as [ADDRESS]:PORT), not '" + text + "'";
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos || close == 1) throw UsageError(form);
    target.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || text.find(':') != colon) throw UsageError(form);
    target.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto n = AllDigits(port, 10) ? WholeNumber(port) : std::nullopt;
  if (!n || *n < 1 || *n > 65535) {
    throw UsageError(where + ": the port must be from 1 to 65535, not '" + port + "'");
  }
  target.port = static_cast<int32_t>(*n);
  return target;
}

PlcTarget TargetOf(const Invocation& invocation) {
  if (auto v = invocation.Text("plc")) return ParsePlcTarget(*v, "--plc");
  if (const char* env = std::getenv("RAVODUR_PLC"); env != nullptr && *env != '\0')
    return ParsePlcTarget(env, "RAVODUR_PLC");
  throw UsageError("no PLC given: use --plc HOST:PORT or set RAVODUR_PLC");
}

Invocation::Invocation(const CommandSpec& command, const std::vector<std::string>& tokens)
    : command_(&command) {
  const std::vector<OptionSpec> options = OptionsOf(command);
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // A lone "-" or a negative number is an argument.
    if (options_done || t.size() < 3 || !t.starts_with("--")) {
      if (t == "--" && !options_done) {
        options_done = true;
      } else {
        positional.push_back(t);
      }
      continue;
    }
    const size_t eq = t.find('=');
    const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto spec = std::find_if(options.begin(), options.end(),
                                   [&](const OptionSpec& o) { return o.name == name; });
    if (spec == options.end()) {
      bool elsewhere = false;
      for (const CommandSpec& c : Commands())
        for (const OptionSpec& o : c.options) elsewhere = elsewhere || o.name == name;
      throw UsageError((elsewhere ? std::string(command.name) + " does not take --" + name
                                  : "unknown option --" + name) +
                       HelpHint(command));
    }
    std::string value;
    if (spec->kind == kFlag) {
      if (eq != std::string::npos) throw UsageError("--" + name + " takes no value");
    } else if (eq != std::string::npos) {
      value = t.substr(eq + 1);
    } else if (i + 1 < tokens.size()) {
      value = tokens[++i];
    } else {
      throw UsageError("--" + name + " needs a value: --" + name + " " +
                       std::string(spec->placeholder));
    }
    if (spec->kind == kInteger || spec->kind == kSeconds) CheckNumber(*spec, value, "--" + name);
    if (spec->kind == kHostPort) ParsePlcTarget(value, "--" + name);
    if (spec->kind == kFile && value.empty()) throw UsageError("--" + name + " needs a file name");
    if (spec->kind == kChoice) CheckChoice(*spec, value);
    options_[name] = value;
  }

  ArgContext ctx;
  if (const auto t = Text("type")) {
    type_ = ParseValueType(*t);
    ctx.type_given = true;
  }
  if (Has("bits")) {
    if (ctx.type_given && type_ != ValueType::kBit) {
      throw UsageError("--bits reads bit points: it does not go with --type " + *Text("type"));
    }
    type_ = ValueType::kBit;
  }
  if (!ctx.type_given) {
    if (command.name == "read-bits" || command.name == "write-bits") type_ = ValueType::kBit;
    if (command.name == "read-string" || command.name == "write-string") type_ = ValueType::kText;
  }
  ctx.type = type_;
  if (Has("bits")) ctx.bit_reason = "--bits takes";
  if (ctx.type_given) ctx.bit_reason = "--type bit takes";
  uses_client_ = command.client_only || Text("frame").value_or("1E") != "1E" ||
                 Text("code").value_or("binary") != "binary" ||
                 Text("transport").value_or("udp") != "udp" || WordsPerValue(type_) > 1;
  if (Has("size") && type_ != ValueType::kText) throw UsageError("--size goes with --type text");

  size_t min_count = 0;
  size_t max_count = 0;
  for (const ArgSpec& a : command.args) {
    min_count += 1;
    max_count += static_cast<size_t>(a.max_repeats);
  }
  // read ADR COUNT, or read ADR ADR...: an argument that starts with an
  // upper-case letter names a device.
  const auto second =
      command.args.size() == 2 && command.args[1].kind == kCountOrAddress && positional.size() >= 2
          ? std::optional<std::string>(positional[1])
          : std::nullopt;
  random_read_ = second && !second->empty() && (*second)[0] >= 'A' && (*second)[0] <= 'Z';
  if (second && !random_read_) max_count = 2;
  if (type_ == ValueType::kText && command.args.size() == 2 && command.args[1].kind == kWordValue)
    max_count = 2;  // write ADR TEXT --type text
  if (positional.size() < min_count || positional.size() > max_count) {
    const std::string usage = UsageOf(command);
    throw UsageError("usage: ravodur " + std::string(command.name) + (usage.empty() ? "" : " ") +
                     usage + " [options]" + HelpHint(command));
  }
  if (random_read_) {
    uses_client_ = true;
    if (WordsPerValue(type_) == 0 || WordsPerValue(type_) > 2) {
      throw UsageError(
          "a random read reads int16, uint16 (a word) or int32, uint32, float (a "
          "double word) at each address, not " +
          std::string(ValueTypeName(type_)));
    }
  }
  ctx.client = uses_client_;
  for (size_t i = 0; i < positional.size(); ++i) {
    const ArgSpec& spec = command.args[std::min(i, command.args.size() - 1)];
    args_.push_back(random_read_ && i > 0
                        ? ArgValue{positional[i], 0, CheckAddress(positional[i], false, ctx), {}}
                        : CheckArg(spec, positional[i], ctx));
  }
}

bool Invocation::Has(std::string_view option) const {
  return options_.find(option) != options_.end();
}

std::optional<std::string> Invocation::Text(std::string_view option) const {
  const auto it = options_.find(option);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Invocation::Number(std::string_view option) const {
  const auto it = options_.find(option);
  if (it == options_.end()) return std::nullopt;
  return std::strtod(it->second.c_str(), nullptr);
}

std::span<const ArgValue> Invocation::ArgsFrom(size_t from) const {
  return std::span<const ArgValue>(args_).subspan(std::min(from, args_.size()));
}

}  // namespace ravodur::cli
