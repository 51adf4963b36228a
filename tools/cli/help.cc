/*
 * Prints the command-line help: the overview, one command's help and the man page's OPTIONS
 * section, all from the option and command tables so the three agree. PrintOptions lays each
 * option name out in a column 21 characters wide, with every help line after the first indented to
 * that column. Roff and RoffParagraph escape text for the man page, and PrintManOptions lists each
 * option once with the commands that take it. OtherCommands serves the overview here and the
 * completion script.
 */
#include "tools/cli/help.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ravodur::cli {

namespace {

// Help text starts at this column; a head of 20 characters or more gets one space and then the
// help.
constexpr size_t kOptionColumn = 21;

// Listed in this order in the overview and as completion words.
const OtherCommand kOtherCommands[] = {
    {"sim", "sim [options]", "run the PLC simulator"},
    {"demo", "demo", "run the simulator in-process and exercise the control"},
    {"collect", "collect CONFIG.toml [options]", "poll many PLCs into SQLite, MQTT or stdout"},
    {"view", "view FILE.sqlite [--http [ADDR]:PORT]", "browse a collected file in a web page"},
    {"completion", "completion bash", "print the bash completion script"},
    {"help", "help [COMMAND]", "this overview, or a command's help"},
};

void PrintOptions(std::ostream& out, std::span<const OptionSpec> options) {
  for (const OptionSpec& o : options) {
    std::string head = "  --" + std::string(o.name);
    if (!o.placeholder.empty()) head += " " + std::string(o.placeholder);
    // Pads the head: "  --port N" (10 characters) is padded to 21, while a longer head keeps its
    // length plus one space.
    head.resize(std::max(head.size() + 1, kOptionColumn), ' ');
    std::string_view help = o.help;
    // The help's own newlines split it into lines; each one after the first is indented to the
    // option column.
    for (bool first = true; !help.empty(); first = false) {
      const size_t nl = help.find('\n');
      out << (first ? head : std::string(kOptionColumn, ' ')) << help.substr(0, nl) << "\n";
      help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
  }
}

constexpr char kAddresses[] =
    "Addresses are a device and a head: D100, R0, M20, TN3, ZR100 (decimal),\n"
    "X1F, Y0, B10, W8000 (hexadecimal), every device of the MC protocol (1E:\n"
    "X Y M B D R W TN TS CN CS S F) up to the frame's head and count limits.\n"
    "Nothing but the device's digits may follow the device: D1F, D-5, D1.5\n"
    "are refused. The defaults meet 'ravodur sim': 3E binary UDP at\n"
    "127.0.0.1:5000.\n";

constexpr char kExitStatus[] =
    "Exit status: 0 success, 1 the PLC command failed (the message and what it\n"
    "usually means are printed), 2 bad input or a raised error; nothing is sent\n"
    "on bad input. With --json every outcome, errors too, is JSON on standard\n"
    "output.\n";

// roff: a dash is \-, a backslash \e; a line may not start with a dot or
// an apostrophe.
std::string Roff(std::string_view text) {
  // Each '-' becomes "\-" and each backslash "\e"; text is otherwise unchanged.
  std::string out;
  for (char c : text) {
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The help's lines as one paragraph, a sentence a line as roff likes it.
std::string RoffParagraph(std::string_view help) {
  // Newlines become spaces and the text is broken after each "; ": the semicolon ends a line and
  // the following space is dropped, so "a; b" gives "a;\nb\n".
  std::string text;
  for (char c : help) text += c == '\n' ? ' ' : c;
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("; ", at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string sentence = text.substr(at, end - at);
    if (sentence.starts_with(".") || sentence.starts_with("'")) sentence = "\\&" + sentence;
    out += Roff(sentence) + "\n";
    at = end < text.size() && text[end] == ' ' ? end + 1 : end;
  }
  return out;
}

void PrintManOption(std::ostream& out, const OptionSpec& o, const std::string& commands) {
  // A name without placeholder is set bold; with one, .BI sets the name bold and the placeholder
  // italic.
  out << ".TP\n";
  if (o.placeholder.empty()) {
    out << ".B \\-\\-" << Roff(o.name) << "\n";
  } else {
    out << ".BI \"\\-\\-" << Roff(o.name) << " \" " << Roff(o.placeholder) << "\n";
  }
  out << RoffParagraph(o.help);
  // The commands that take the option follow in parentheses, e.g. "(read, write)".
  if (!commands.empty()) out << "(" << Roff(commands) << ")\n";
}

}  // namespace

void PrintManOptions(std::ostream& out) {
  // Global options come first, then --help and --version, then the options of single commands.
  out << ".SH OPTIONS\n"
      << "These work with every PLC command, before or after it, each given once at most.\n";
  for (const OptionSpec& o : PlcOptions()) PrintManOption(out, o, "");
  out << ".TP\n.BR \\-\\-help \", \" \\-h\nHelp, for the tool or a command.\n"
      << ".TP\n.B \\-\\-version\nThe version of ravodur.\n"
      << ".PP\nOptions of single commands:\n";
  // Each once, with the commands that take it.
  std::vector<std::pair<const OptionSpec*, std::string>> own;
  for (const CommandSpec& c : PlcCommands()) {
    for (const OptionSpec& o : c.options) {
      auto it = std::find_if(own.begin(), own.end(),
                             [&](const auto& seen) { return seen.first->name == o.name; });
      if (it == own.end()) {
        own.emplace_back(&o, std::string(c.name));
      } else {
        it->second += ", " + std::string(c.name);
      }
    }
  }
  for (const auto& [option, commands] : own) PrintManOption(out, *option, commands);
}

std::span<const OtherCommand> OtherCommands() {
  return kOtherCommands;
}

void PrintOverview(std::ostream& out) {
  out << "usage: ravodur COMMAND [arguments] [options]\n\nPLC commands:\n";
  for (const CommandSpec& c : PlcCommands()) {
    std::string name = "  " + std::string(c.name);
    // Names are padded to 16 columns; resize also cuts "  " plus any name longer than 14
    // characters.
    name.resize(16, ' ');
    out << name << c.summary << "\n";
  }
  out << "\nOther commands:\n";
  for (const OtherCommand& c : OtherCommands()) {
    std::string name = "  " + std::string(c.name);
    name.resize(16, ' ');
    out << name << c.summary << "\n";
  }
  out << "\nOptions of the PLC commands (before or after the command):\n";
  PrintOptions(out, PlcOptions());
  // --help, --version and -- are written out here, as the option table does not hold them.
  out << "  --help, -h         help; 'ravodur COMMAND --help' for a command\n"
      << "  --version          the version of ravodur\n"
      << "  --                 the end of the options: what follows are arguments\n\n"
      << kAddresses << kExitStatus;
}

void PrintCommandHelp(std::ostream& out, const CommandSpec& command) {
  const std::string usage = UsageOf(command);
  // With an empty usage no extra space follows the command name.
  out << "usage: ravodur " << command.name << (usage.empty() ? "" : " ") << usage << " [options]\n"
      << command.summary << ".\n\nOptions:\n";
  PrintOptions(out, OptionsOf(command));
  if (!command.notes.empty()) out << "\n" << command.notes;
  out << "\n" << kAddresses;
  // The exit status text is added unless the command's notes already contain "Exit status".
  if (command.notes.find("Exit status") == std::string_view::npos) out << kExitStatus;
}

}  // namespace ravodur::cli
