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
    {"local-port", "N", "our UDP port (default 0: chosen by the system)", kInteger, 0, 65535},
    {"wait", "SECONDS",
     "the PLC's monitoring time (AcpuWait, default 1);\n"
     "the tool waits twice as long for a reply, rounded\n"
     "to whole seconds (halves to even), and 10 s when\n"
     "that is 0: 0.25 or less waits 10 s",
     kSeconds, 0, kMaxWaitSeconds},
    {"trace", "",
     "each request and reply as hex on standard error;\n"
     "late replies are marked, dropped strangers counted"},
    {"json", "", "JSON on standard output, for results and errors alike"},
};

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"read",
       "read COUNT words (1-256) from ADR",
       {{"ADR", kAddress}, {"COUNT", kCount, 1, 256}},
       {{"hex", "", "show the values in hex too"}},
       "Words of a bit device (M, X, Y, B) hold 16 points each: M0, M16, ...\n",
       RunRead},
      {"write",
       "write words (-32768..65535 or 0x0000..0xFFFF) from ADR",
       {{"ADR", kAddress}, {"VALUE", kWordValue, 0, 0, 256}},
       {},
       "",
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
       {{"ADR", kAddress}, {"COUNT", kCount, 1, 256}},
       {{"bits", "", "bit points instead of words (ADR a bit device)"},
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

ArgValue CheckArg(const ArgSpec& spec, const std::string& text) {
  ArgValue v;
  v.text = text;
  const std::string name(spec.name);
  switch (spec.kind) {
    case kAddress:
    case kBitAddress: {
      const auto parsed = frame::ParseStrictAddress(text, ControlAddressRules());
      if (!parsed.ok()) throw UsageError(parsed.error);
      if (spec.kind == kBitAddress && parsed.value.device->kind != frame::DeviceKind::kBit) {
        throw UsageError(text + " is a word device: this command takes a bit device (B, M, X, Y)");
      }
      v.address = parsed.value;
      break;
    }
    case kCount: {
      const auto n = AllDigits(text, 10) ? WholeNumber(text) : std::nullopt;
      if (!n) throw UsageError(name + " must be a whole number, not '" + text + "'");
      if (*n < spec.min || *n > spec.max) {
        throw UsageError(name + " must be from " + std::to_string(spec.min) + " to " +
                         std::to_string(spec.max) + ", not " + text);
      }
      v.number = *n;
      break;
    }
    case kWordValue: {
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
    options_[name] = value;
  }

  size_t min_count = 0;
  size_t max_count = 0;
  for (const ArgSpec& a : command.args) {
    min_count += 1;
    max_count += static_cast<size_t>(a.max_repeats);
  }
  if (positional.size() < min_count || positional.size() > max_count) {
    throw UsageError("usage: ravodur " + std::string(command.name) + " " + UsageOf(command) +
                     " [options]" + HelpHint(command));
  }
  for (size_t i = 0; i < positional.size(); ++i) {
    const ArgSpec& spec = command.args[std::min(i, command.args.size() - 1)];
    args_.push_back(CheckArg(spec, positional[i]));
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
