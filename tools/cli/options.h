// The tool's checks in one place: tables of the options and arguments each
// command takes, and the parser that applies them. The help, the man page's
// test and the bash completion read the same tables.
#ifndef RAVODUR_TOOLS_CLI_OPTIONS_H_
#define RAVODUR_TOOLS_CLI_OPTIONS_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/mc_commands.h"
#include "frame/strict_address.h"
#include "tools/cli/value_types.h"

namespace ravodur::cli {

// How an option's value is checked (and completed).
enum class ValueKind : uint8_t {
  kFlag,      // no value
  kInteger,   // a whole number from min to max
  kSeconds,   // a decimal number of seconds from min to max
  kDuration,  // a time with its unit (250ms, 1.5s), in milliseconds from min to max
  kPlc,       // HOST:PORT, [IPV6]:PORT, or the name of a PLC in the PLC file
  kFile,      // a file name
  kChoice,    // one of the words in choices
};

struct OptionSpec {
  std::string_view name;         // "wait" for --wait
  std::string_view placeholder;  // "SECONDS"; empty for a flag
  std::string_view help;         // lines separated by '\n'
  ValueKind kind = ValueKind::kFlag;
  double min = 0;
  double max = 0;
  std::string_view choices = {};  // kChoice: "1E 3E 4E"
};

// How a positional argument is checked.
enum class ArgKind : uint8_t {
  kAddress,     // a device and head (D100, M16, ZR0); with word_bit, D100.3 too
  kBitAddress,  // a bit device and head (M0, X1F)
  kCount,       // a whole number from min to max
  kWordValue,   // -32768..65535 (the unsigned pattern) or 0x0000..0xFFFF;
                // with --type, a value of that type
  kBit,         // 0 or 1
  kText,        // anything
  // read's second argument: its COUNT, or the first of several addresses
  // (a random read) when it starts with a device's upper-case letter.
  kCountOrAddress,
};

struct ArgSpec {
  std::string_view name;  // "ADR", as in the usage line
  ArgKind kind;
  long min = 0;  // kCount
  long max = 0;
  int max_repeats = 1;    // more than 1: the last argument, given 1..max_repeats times
  bool optional = false;  // the last argument, left out: kCount's min
  bool word_bit = false;  // kAddress: a bit of a word (D100.3) is taken too
};

class Invocation;

struct CommandSpec {
  std::string_view name;
  std::string_view summary;  // one line for the overview
  std::vector<ArgSpec> args;
  std::vector<OptionSpec> options;  // its own; PlcOptions() come with every PLC command
  std::string_view notes;           // more help, after the options
  int (*run)(const Invocation&);
};

// The options of every PLC command: --plc, --frame, --code, --transport,
// --timeout, --wait, --local-port, --trace, --json.
std::span<const OptionSpec> PlcOptions();
// The PLC commands: read, write, read-bits, write-bits, read-string,
// write-string, watch.
std::span<const CommandSpec> PlcCommands();
const CommandSpec* FindPlcCommand(std::string_view name);
// The options a command takes: the PLC options, then its own.
std::vector<OptionSpec> OptionsOf(const CommandSpec& command);
// "ADR COUNT", "ADR VALUE...".
std::string UsageOf(const CommandSpec& command);

// An argument after its check: the text as typed and what it means.
struct ArgValue {
  std::string text;
  long number = 0;               // kCount, kWordValue (as a 16-bit pattern), kBit
  frame::DeviceAddress address;  // kAddress, kBitAddress (the word of a word bit)
  std::optional<uint8_t> bit;    // kAddress of a word bit: D100.3 is D100 and 3
  std::vector<uint16_t> words;   // kWordValue of a --type number: its words, low first
  // kAddress of a module's buffer memory (U3E0\G10): address.device is
  // then null.
  std::optional<frame::ModuleBuffer> buffer;
};

// The address as the client takes it, offset words (or points) past the
// argument's: "D100", "U3E0\G10".
std::string ClientAddress(const ArgValue& v, uint32_t offset = 0);

// A command's arguments and options, each checked against its table.
class Invocation {
 public:
  // Checks tokens (the arguments after the command's name, with options
  // anywhere and "--" ending them) against the command's tables. Throws
  // UsageError naming the argument or option at fault; an option that takes
  // a value given twice is refused, not taken last-wins.
  Invocation(const CommandSpec& command, const std::vector<std::string>& tokens);

  const CommandSpec& command() const { return *command_; }
  bool Has(std::string_view option) const;
  std::optional<std::string> Text(std::string_view option) const;
  // A checked kInteger, kSeconds or kDuration (milliseconds) option.
  std::optional<double> Number(std::string_view option) const;
  const ArgValue& Arg(size_t i) const { return args_[i]; }
  size_t ArgCount() const { return args_.size(); }
  // --type, or int16 (bit for a command or --bits that reads bit points).
  ValueType type() const { return type_; }
  bool TypeGiven() const { return Has("type"); }
  // A random read: read with several addresses.
  bool RandomRead() const { return random_read_; }
  // ADR is a bit of a word: D100.3.
  bool WordBit() const { return !args_.empty() && args_[0].bit.has_value(); }
  // The arguments from index from on (the repeated last one).
  std::span<const ArgValue> ArgsFrom(size_t from) const;

 private:
  void CheckWordBit(const CommandSpec& command);
  void CheckDoubleWords();

  const CommandSpec* command_;
  std::map<std::string, std::string, std::less<>> options_;
  std::vector<ArgValue> args_;
  ValueType type_ = ValueType::kInt16;
  bool random_read_ = false;
};

// Checks one option value against its spec; `where` names it in the message
// ("--wait", "RAVODUR_PLC"). Throws UsageError.
double CheckNumber(const OptionSpec& spec, const std::string& text, const std::string& where);

struct PlcTarget {
  std::string host;
  int32_t port = 0;
};
// Whether a --plc value is an address (it has a port) rather than a name.
bool IsHostPort(std::string_view text);
// "HOST:PORT" or "[V6]:PORT"; `where` names the source in the message.
PlcTarget ParsePlcTarget(const std::string& text, const std::string& where);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_OPTIONS_H_
