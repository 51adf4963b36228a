/*
 * Defines the tables of PLC options and commands and checks a PLC command's tokens against them
 * through Invocation. The constructor sorts the tokens into options and positional arguments,
 * checks each option's value by its kind, and refuses a valued option given twice. It then settles
 * the value type from --type, --bits or the command's name and checks the argument count,
 * including the choice between a COUNT and a random read. Next it checks each argument and
 * cross-checks bits of words, 32-bit devices and the 16-point boundaries of bit-device words.
 * Option values are kept as text in options_ and read back through Has, Text and Number.
 */
#include "tools/cli/options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "client/module_buffer.h"
#include "tools/cli/args.h"
#include "tools/cli/plc_commands.h"
#include "tools/cli/watch.h"
#include "util/number_text.h"

namespace ravodur::cli {

namespace {

using enum ValueKind;
using enum ArgKind;

// The PLC's timer travels as a 16-bit count of 250 ms ticks.
constexpr double kMaxWaitSeconds = 8191;

// Every PLC command accepts these options; OptionsOf puts them ahead of a command's own options.
// TakesValue in main.cc also reads them to split the command line. For kChoice options, the
// allowed words are the last string, separated by spaces.
const OptionSpec kPlcOptions[] = {
    {"plc", "HOST:PORT|NAME",
     "the PLC: an address ([::1]:PORT for IPv6) or a name\n"
     "from the PLC file; default RAVODUR_PLC, else\n"
     "127.0.0.1:5000",
     kPlc},
    {"frame", "FRAME", "the MC frame: 3E (default), 1E or 4E", kChoice, 0, 0, "1E 3E 4E"},
    {"code", "CODE", "the frame's code: binary (default) or ascii", kChoice, 0, 0, "binary ascii"},
    {"series", "SERIES",
     "the CPU family (3E/4E): ql (default: Q and L) or\n"
     "iqr (iQ-R: its form of the device commands, and\n"
     "LTN, LSTN, LCN, LZ, RD)",
     kChoice, 0, 0, "ql iqr"},
    {"transport", "PROTO", "udp (default) or tcp: datagrams or a connection", kChoice, 0, 0,
     "udp tcp"},
    {"timeout", "TIME",
     "how long to wait for each reply, with its unit:\n"
     "250ms, 2s, 1.5s (default 1s; 1ms to 60s)",
     kDuration, 1, 60000},
    {"wait", "SECONDS",
     "instead of --timeout: the PLC's monitoring time;\n"
     "the tool waits twice as long for a reply, rounded\n"
     "to whole seconds (halves to even), and 10 s when\n"
     "that is 0: 0.25 or less waits 10 s",
     kSeconds, 0, kMaxWaitSeconds},
    {"local-port", "N",
     "our UDP port (default 0: chosen by the system,\n"
     "from a pool of sockets reused after 5 ms quiet);\n"
     "a fixed port lets a late 1E/3E reply pass for a\n"
     "later one's",
     kInteger, 0, 65535},
    {"trace", "",
     "each request and reply as hex on standard error;\n"
     "late replies are marked, dropped strangers counted;\n"
     "ASCII code is shown as its text"},
    {"json", "", "JSON on standard output, for results and errors alike"},
    {"password-prompt", "",
     "ask for the PLC's remote password on the terminal\n"
     "(no echo); without it RAVODUR_PASSWORD, else the\n"
     "PLC file's password key; never on the command line"},
};

// One shared spec, so read and write list the same types and check them with CheckChoice.
constexpr OptionSpec kTypeOption{"type",
                                 "TYPE",
                                 "int16 (default), uint16, int32, uint32, float,\n"
                                 "double (low word first), text or bit",
                                 kChoice,
                                 0,
                                 0,
                                 "int16 uint16 int32 uint32 float double text bit"};

// A function-local static, built once on first use; FindPlcCommand hands out pointers into it that
// stay valid for the rest of the run.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"read",
       "read COUNT values (1-960, default 1) from ADR, or one at each ADR",
       {{"ADR", kAddress, 0, 0, 1, false, true}, {"COUNT|ADR", kCountOrAddress, 1, 960, 192, true}},
       {{"hex", "", "show integers in hex too"}, kTypeOption},
       "Words of a bit device (M, X, Y, B) hold 16 points each: M0, M16, ...;\n"
       "a word read of a bit device elsewhere (M5) is refused.\n"
       "D100.3 is bit 3 (0 to F) of the word D100: one bit point.\n"
       "COUNT counts values of the type: 2 int32 are 4 words; with --type text\n"
       "it is the characters, with --type bit the bit points.\n"
       "Several addresses make a random read, one request for all of them\n"
       "(3E and 4E only): 'read D100 M16 TN3 --frame 3E'; int16 and uint16\n"
       "read a word at each, int32, uint32 and float a double word.\n",
       RunRead},
      {"write",
       "write values (int16: -32768..65535 or 0x0000..0xFFFF) from ADR",
       {{"ADR", kAddress, 0, 0, 1, false, true}, {"VALUE", kWordValue, 0, 0, 256}},
       {kTypeOption,
        {"read-modify-write", "",
         "with ADR a bit of a word (D100.3): read the word\n"
         "and write it back with the bit set or cleared"},
        {"size", "BYTES",
         "with --type text: the bytes to fill with the\ntext and zero bytes (default: the text's)",
         kInteger, 1, 1920}},
       "Every VALUE must fit the type (int32: -2147483648 to 4294967295 or\n"
       "0x00000000 to 0xFFFFFFFF; float: a decimal number); with --type text,\n"
       "one TEXT. Nothing is written when any VALUE is bad.\n"
       "A bit of a word (D100.3 1) is written by reading the word and writing\n"
       "it back, which overwrites a change another device makes in between:\n"
       "it needs --read-modify-write.\n",
       RunWrite},
      {"read-bits",
       "read COUNT bit points (1-7168) from ADR, a bit device",
       {{"ADR", kBitAddress}, {"COUNT", kCount, 1, 7168}},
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
       {{"ADR", kAddress}, {"COUNT", kCount, 1, 960}},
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
       "",
       RunRemoteRun},
      {"stop", "remote STOP: stop the CPU", {}, {}, "", RunRemoteStop},
      {"pause",
       "remote PAUSE: pause the CPU (3E/4E)",
       {},
       {{"force", "", "even when another device holds it stopped"}},
       "",
       RunRemotePause},
      {"reset", "remote RESET: reset the CPU (3E/4E)", {}, {}, "", RunRemoteReset},
      {"model", "read the CPU's model name and code", {}, {}, "", RunModel},
      {"ping",
       "loopback test: the PLC echoes DATA back (a health check)",
       {{"DATA", kText, 0, 0, 1, true}},
       {},
       "DATA is 0-9 and A-F, 1 to 960 characters (1E: 254); default\n"
       "0123456789ABCDEF. An echo that differs is a failure. Every frame has it.\n",
       RunPing},
      {"unlock",
       "remote password: unlock the PLC's port (3E/4E)",
       {},
       {},
       "The password comes from --password-prompt, RAVODUR_PASSWORD or the PLC\n"
       "file's password key (a file its group or others can read is refused);\n"
       "with none, unlock asks on the terminal. The PLC keeps a port unlocked\n"
       "per connection (TCP) or sending port (UDP): every command given the\n"
       "password unlocks before its request (1E/3E UDP: each pooled socket),\n"
       "so 'ravodur unlock' alone checks the password. Traces and JSON show the\n"
       "password as '*'.\n",
       RunUnlock},
      {"lock",
       "remote password: lock the PLC's port again (3E/4E)",
       {},
       {},
       "The password comes as for unlock.\n",
       RunLock},
      {"clear-error",
       "clear the module's error information and COM.ERR. light (3E/4E)",
       {},
       {},
       "",
       RunClearError},
  };
  return commands;
}

// Empty text is never digits. Base 16 allows the hex digits of either case, and any other base
// allows 0 to 9 only. The cast to unsigned char keeps isxdigit defined for bytes above 127.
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
  // A leading '+' is refused. A bare "-" leaves no digits and fails. More than 12 digits gives
  // nullopt, so callers report the text as not a number.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (!AllDigits(digits, 10) || digits.size() > 12) return std::nullopt;
  return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// Seconds: digits with an optional fraction, no sign or exponent.
std::optional<double> DecimalSeconds(std::string_view text) {
  // "1.5", ".5" and "5." are accepted, but "." alone is not. A second dot lands in the fraction
  // and fails its digit check. Only the whole part's length is capped.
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
  return util::ShortestText(v);
}

// What an argument's check depends on besides its spec.
struct ArgContext {
  // The value type after --type, --bits or the command's default, used when checking addresses and
  // values.
  ValueType type = ValueType::kInt16;
  // Set only when --type was given explicitly, so the error messages can name it.
  bool type_given = false;
  // The start of the error message when a word device is given where a bit device is needed.
  std::string bit_reason = "this command takes";  // "--bits takes"
};

// When bits is true, a word device such as D100 is refused with ctx's reason; bit devices always
// pass.
frame::DeviceAddress CheckAddress(const std::string& text, bool bits, const ArgContext& ctx) {
  const auto parsed = frame::ParseStrictAddress(text);
  if (!parsed.ok()) throw UsageError(parsed.error);
  if (bits && parsed.value.device->kind != frame::DeviceKind::kBit) {
    throw UsageError(text + " is a word device: " + ctx.bit_reason +
                     " a bit device (M, X, Y, B...)");
  }
  return parsed.value;
}

// A word of a bit device holds the 16 points from its head; the PLC takes
// such heads only on a 16-point boundary.
void CheckWordHead(const ArgValue& v) {
  // Buffer memory has no device, so it returns first. A bit of a word, a word device, or a head on
  // a multiple of 16 passes. For example, M5 fails with its neighbours rounded down and up: "start
  // at M0, M16...".
  const frame::DeviceAddress& a = v.address;
  if (v.buffer) return;
  if (v.bit || a.device->kind != frame::DeviceKind::kBit || a.number % 16 == 0) return;
  const frame::DeviceAddress below{a.device, a.number - a.number % 16};
  const frame::DeviceAddress above{a.device, below.number + 16};
  throw UsageError(v.text + " is not on a 16-point boundary: the words of " +
                   std::string(a.device->name) + " start at " + frame::FormatAddress(below) + ", " +
                   frame::FormatAddress(above) +
                   "...; give --type bit (or read-bits) for bit points");
}

// The digit check comes first, so "-1" is refused as not a whole number instead of being reported
// as out of range.
long CheckCount(const ArgSpec& spec, const std::string& name, const std::string& text) {
  const long max = spec.max;
  const auto n = AllDigits(text, 10) ? WholeNumber(text) : std::nullopt;
  if (!n) throw UsageError(name + " must be a whole number, not '" + text + "'");
  if (*n < spec.min || *n > max) {
    throw UsageError(name + " must be from " + std::to_string(spec.min) + " to " +
                     std::to_string(max) + ", not " + text);
  }
  return *n;
}

// U3E0\G10: a module's buffer memory, words and typed numbers only.
std::optional<frame::ModuleBuffer> CheckBuffer(const std::string& text, const ArgContext& ctx) {
  // Turns the parser's invalid_argument into a UsageError, so main reports it as bad input with
  // nothing sent.
  std::optional<frame::ModuleBuffer> buffer;
  try {
    buffer = ParseModuleBuffer(text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  if (buffer && (ctx.type == ValueType::kBit || ctx.type == ValueType::kText)) {
    throw UsageError(text + " is a module's buffer memory: it is read and written in words and " +
                     "numbers, not as " + (ctx.type == ValueType::kBit ? "bits" : "text"));
  }
  return buffer;
}

// Turns one positional token into an ArgValue by its spec's kind, using ctx for the value type. It
// throws UsageError on any bad value, so no argument is half-checked.
ArgValue CheckArg(const ArgSpec& spec, const std::string& text, const ArgContext& ctx) {
  ArgValue v;
  v.text = text;
  const std::string name(spec.name);
  switch (spec.kind) {
    case kAddress:
    case kBitAddress:
      // Only a plain ADR can name buffer memory, such as U3E0\G10: a 'U' first and a backslash
      // somewhere. A bit-device argument never does.
      if (spec.kind == kAddress && text.starts_with('U') && text.find('\\') != std::string::npos) {
        v.buffer = CheckBuffer(text, ctx);
        break;
      }
      // A dot in an ADR that allows bits of words means a word and one of its bits, such as
      // D100.3.
      if (spec.word_bit && text.find('.') != std::string::npos) {
        const auto parsed = frame::ParseStrictWordBit(text);
        if (!parsed.ok()) throw UsageError(parsed.error);
        v.address = parsed.value.word;
        v.bit = parsed.value.bit;
        break;
      }
      // A bit device is required when the spec asks for one, or when --type bit reads bit points
      // from it.
      v.address = CheckAddress(text, spec.kind == kBitAddress || ctx.type == ValueType::kBit, ctx);
      break;
    case kCount:
      v.number = CheckCount(spec, name, text);
      break;
    case kCountOrAddress:
      // Decided by the caller: here it is a count.
      v.number = CheckCount(spec, "COUNT", text);
      break;
    case kWordValue: {
      // With --type bit, each VALUE is checked again as a BIT, so the error names a bit.
      if (ctx.type == ValueType::kBit) return CheckArg({"BIT", kBit}, text, ctx);
      // Text keeps only v.text; its bytes are not checked here.
      if (ctx.type == ValueType::kText) break;
      if (ctx.type != ValueType::kInt16) {
        // Multi-word types keep all their words; number holds only the first.
        v.words = ParseTypedNumber(ctx.type, text, name);
        v.number = v.words[0];
        break;
      }
      std::optional<long> n;
      // "0x" plus one to four hex digits is taken as hex, so "0xFFFF" gives 65535. "0x10000" is
      // seven characters, falls through to WholeNumber and is refused.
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
      // Negative values wrap into the word: -1 and 0xFFFF store the same 65535.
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

// Takes the first exact, case-sensitive match among the spec's space-separated words. On no match
// it lists them all: "--frame 2E" gives "--frame must be one of 1E, 3E, 4E, not '2E'".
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

// Global options come first, so when a command's own option has the same name as a global one, the
// find_if in Invocation picks the global spec.
std::vector<OptionSpec> OptionsOf(const CommandSpec& command) {
  std::vector<OptionSpec> out(std::begin(kPlcOptions), std::end(kPlcOptions));
  out.insert(out.end(), command.options.begin(), command.options.end());
  return out;
}

// Builds the usage line from the argument specs: an optional argument appears in brackets, and a
// repeatable one ends in "...".
std::string UsageOf(const CommandSpec& command) {
  std::string out;
  for (const ArgSpec& a : command.args) {
    const std::string arg = std::string(a.name) + (a.max_repeats > 1 ? "..." : "");
    out += (out.empty() ? "" : " ") + (a.optional ? "[" + arg + "]" : arg);
  }
  return out;
}

// "250ms", "2s", "1.5s" in milliseconds; a bare number is refused, for the
// tool's other times are seconds and the PLC file's are milliseconds.
double CheckDuration(const OptionSpec& spec, const std::string& text, const std::string& where) {
  const std::string_view t = text;
  // "ms" is tested first, because "250ms" also ends with "s".
  const bool ms = t.ends_with("ms");
  const bool s = !ms && t.ends_with("s");
  const std::string_view number = t.substr(0, t.size() - (ms ? 2 : s ? 1 : 0));
  const auto v = DecimalSeconds(number);
  // A malformed number is reported before a missing unit, so "2x" and "abc" get the form message,
  // while a bare "2" gets the unit message.
  if (!v) {
    throw UsageError(where + " must be a time with its unit, like 250ms or 1.5s, not '" + text +
                     "'");
  }
  if (!ms && !s) {
    throw UsageError(where + " needs a unit: " + text + "ms or " + text + "s, not a bare " + text);
  }
  // nearbyint follows the current rounding mode, round-to-nearest-even by default, so "0.5ms"
  // becomes 0.
  const double millis = std::nearbyint(*v * (s ? 1000 : 1));
  if (millis < spec.min || millis > spec.max) {
    // The message shows the maximum in seconds, so for --timeout its 60000 is shown as 60s.
    throw UsageError(where + " must be from " + Shown(spec.min) + "ms to " +
                     Shown(spec.max / 1000) + "s, not " + text);
  }
  return millis;
}

// Durations return milliseconds. kInteger options take a whole number, a negative one included,
// before the range check. All other kinds are read as seconds with no sign.
double CheckNumber(const OptionSpec& spec, const std::string& text, const std::string& where) {
  if (spec.kind == kDuration) return CheckDuration(spec, text, where);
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

bool IsHostPort(std::string_view text) {
  // A PLC's name is letters, digits, '_', '-' and '.', never a colon.
  return text.find(':') != std::string_view::npos;
}

// "[::1]:5000" gives host "::1" and port 5000. Without brackets there must be exactly one colon,
// not first, so an IPv6 address without brackets such as "::1:5000" is refused. "host:" leaves an
// empty port, which fails the digit check and gets the port message.
PlcTarget ParsePlcTarget(const std::string& text, const std::string& where) {
  PlcTarget target;
  std::string port;
  const std::string form =
      where + " must be HOST:PORT (IPv6 as [ADDRESS]:PORT), not '" + text + "'";
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    // close == 1 means empty brackets, as in "[]:5000".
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

// Checks the whole command before anything runs, and throws UsageError at the first problem.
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
      // Tells apart an option of another command from one that no command has, for a clearer
      // message.
      bool elsewhere = false;
      for (const CommandSpec& c : Commands())
        for (const OptionSpec& o : c.options) elsewhere = elsewhere || o.name == name;
      throw UsageError((elsewhere ? std::string(command.name) + " does not take --" + name
                                  : "unknown option --" + name) +
                       HelpHint(command));
    }
    std::string value;
    // A flag refuses "=value". A valued option without '=' takes the next token, even one that
    // starts with "--".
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
    // Integer and seconds values are only checked and kept as typed. A duration is replaced by its
    // milliseconds, so "--timeout 2s" is stored as "2000" and Number reads back milliseconds.
    if (spec->kind == kInteger || spec->kind == kSeconds) CheckNumber(*spec, value, "--" + name);
    if (spec->kind == kDuration) value = Shown(CheckNumber(*spec, value, "--" + name));
    // A PLC name without a colon is not checked here.
    if (spec->kind == kPlc && IsHostPort(value)) ParsePlcTarget(value, "--" + name);
    if (spec->kind == kFile && value.empty()) throw UsageError("--" + name + " needs a file name");
    if (spec->kind == kChoice) CheckChoice(*spec, value);
    // Last-wins would let an alias or a shell variable quietly aim the
    // command elsewhere than one of the values typed.
    if (spec->kind != kFlag && options_.count(name) != 0)
      throw UsageError("--" + name + " is given twice: give it once" + HelpHint(command));
    options_[name] = value;
  }
  if (Has("timeout") && Has("wait"))
    throw UsageError("--timeout and --wait both set the wait for a reply: give one");

  ArgContext ctx;
  if (const auto t = Text("type")) {
    type_ = ParseValueType(*t);
    ctx.type_given = true;
  }
  if (Has("bits")) {
    // --bits sets the type to bit, so any other --type conflicts with it.
    if (ctx.type_given && type_ != ValueType::kBit) {
      throw UsageError("--bits reads bit points: it does not go with --type " + *Text("type"));
    }
    type_ = ValueType::kBit;
  }
  // The bit and string commands default to their own type, and the others stay int16, unless
  // --type says otherwise.
  if (!ctx.type_given) {
    if (command.name == "read-bits" || command.name == "write-bits") type_ = ValueType::kBit;
    if (command.name == "read-string" || command.name == "write-string") type_ = ValueType::kText;
  }
  ctx.type = type_;
  if (Has("bits")) ctx.bit_reason = "--bits takes";
  // When --type is given it wins over --bits for the wording, because it comes second.
  if (ctx.type_given) ctx.bit_reason = "--type bit takes";
  if (Has("size") && type_ != ValueType::kText) throw UsageError("--size goes with --type text");

  size_t min_count = 0;
  size_t max_count = 0;
  for (const ArgSpec& a : command.args) {
    min_count += a.optional ? 0 : 1;
    max_count += static_cast<size_t>(a.max_repeats);
  }
  // read ADR COUNT, or read ADR ADR...: an argument that starts with an
  // upper-case letter names a device.
  const auto second =
      command.args.size() == 2 && command.args[1].kind == kCountOrAddress && positional.size() >= 2
          ? std::optional<std::string>(positional[1])
          : std::nullopt;
  random_read_ = second && !second->empty() && (*second)[0] >= 'A' && (*second)[0] <= 'Z';
  // The count form takes ADR and one COUNT, no more.
  if (second && !random_read_) max_count = 2;
  if (type_ == ValueType::kText && command.args.size() == 2 && command.args[1].kind == kWordValue)
    max_count = 2;  // write ADR TEXT --type text
  if (positional.size() < min_count || positional.size() > max_count) {
    const std::string usage = UsageOf(command);
    throw UsageError("usage: ravodur " + std::string(command.name) + (usage.empty() ? "" : " ") +
                     usage + " [options]" + HelpHint(command));
  }
  if (random_read_) {
    if (!positional.empty() && positional[0].starts_with('U'))
      throw UsageError("a random read does not reach buffer memory: read " + positional[0] +
                       " with a COUNT");
    // Refused when the type gives 0 words or more than 2 words per value.
    if (WordsPerValue(type_) == 0 || WordsPerValue(type_) > 2) {
      throw UsageError(
          "a random read reads int16, uint16 (a word) or int32, uint32, float (a "
          "double word) at each address, not " +
          std::string(ValueTypeName(type_)));
    }
  }
  for (size_t i = 0; i < positional.size(); ++i) {
    // Arguments past the last spec reuse the last one, so each repeated VALUE is checked by
    // VALUE's spec.
    const ArgSpec& spec = command.args[std::min(i, command.args.size() - 1)];
    args_.push_back(
        random_read_ && i > 0
            ? ArgValue{positional[i], 0, CheckAddress(positional[i], false, ctx), {}, {}, {}}
            : CheckArg(spec, positional[i], ctx));
  }
  // An optional COUNT left out is its least.
  if (args_.size() < command.args.size() && command.args.back().optional) {
    ArgValue one;
    one.number = command.args.back().min;
    args_.push_back(one);
  }
  // CheckWordBit can set type_ to bit, so it must run before the check below, which then skips the
  // word-head check for a bit of a word.
  CheckWordBit(command);
  CheckDoubleWords();
  if (type_ != ValueType::kBit && !WordBit()) {
    const bool words = command.name == "read" || command.name == "write" || command.name == "watch";
    for (size_t i = 0; words && i < args_.size(); ++i)
      if (i == 0 || random_read_) CheckWordHead(args_[i]);
  }
}

// LTN, LCN, LZ... hold a 32-bit value a point: the tool reads and writes
// them as one int32 or uint32 a point, never as the words of a value.
void Invocation::CheckDoubleWords() {
  for (const ArgValue& a : args_) {
    if (a.address.device == nullptr || !a.address.device->dword || a.bit) continue;
    if (type_ != ValueType::kInt32 && type_ != ValueType::kUInt32) {
      throw UsageError(a.text + " holds a 32-bit value a point: give --type int32 or uint32" +
                       (TypeGiven() ? ", not " + *Text("type") : ""));
    }
  }
}

// Without a bit of a word, --read-modify-write has no use and is refused.
void Invocation::CheckWordBit(const CommandSpec& command) {
  if (!WordBit()) {
    if (Has("read-modify-write"))
      throw UsageError("--read-modify-write goes with a bit of a word: D100.3");
    return;
  }
  const std::string& adr = args_[0].text;
  if (TypeGiven() && type_ != ValueType::kBit) {
    throw UsageError(adr + " is one bit: it does not go with --type " + *Text("type"));
  }
  if (random_read_) throw UsageError("a random read reads words: " + adr + " is one bit");
  // read's args_[1] always exists here, because an omitted COUNT was filled in as 1.
  if (command.name == "read" && args_[1].number != 1)
    throw UsageError(adr + " is one bit: COUNT must be 1, not " + args_[1].text);
  if (command.name == "write") {
    if (args_.size() != 2) throw UsageError(adr + " is one bit: give one BIT, 0 or 1");
    // The value must be checked here: under the default int16 type, CheckArg took any word value.
    if (args_[1].text != "0" && args_[1].text != "1")
      throw UsageError("a bit must be 0 or 1, not '" + args_[1].text + "'");
    if (!Has("read-modify-write")) {
      throw UsageError("writing " + adr + " rewrites the whole word " +
                       frame::FormatAddress(args_[0].address) +
                       ", overwriting a change another device makes in between: give "
                       "--read-modify-write to do so");
    }
  }
  // From here on the command treats its target as one bit point.
  type_ = ValueType::kBit;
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
  // Reads the stored text as a number: durations in milliseconds, integers and seconds as typed. A
  // choice or file value gives 0.
  return std::strtod(it->second.c_str(), nullptr);
}

// Buffer memory is printed as U, the module in hex, \G and the decimal address plus offset: module
// 0x3E0, address 10, offset 2 gives "U3E0\G12". Other addresses add the offset to the device
// number.
std::string ClientAddress(const ArgValue& v, uint32_t offset) {
  if (v.buffer) {
    char module[8];
    std::snprintf(module, sizeof(module), "%X", static_cast<unsigned>(v.buffer->module));
    return "U" + std::string(module) + "\\G" + std::to_string(v.buffer->address + offset);
  }
  return frame::FormatAddress({v.address.device, v.address.number + offset});
}

std::span<const ArgValue> Invocation::ArgsFrom(size_t from) const {
  // A start past the end gives an empty span instead of throwing.
  return std::span<const ArgValue>(args_).subspan(std::min(from, args_.size()));
}

}  // namespace ravodur::cli
