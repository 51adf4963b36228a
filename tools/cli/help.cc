#include "tools/cli/help.h"

#include <string>

namespace ravodur::cli {

namespace {

constexpr size_t kOptionColumn = 21;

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
    head.resize(std::max(head.size() + 1, kOptionColumn), ' ');
    std::string_view help = o.help;
    for (bool first = true; !help.empty(); first = false) {
      const size_t nl = help.find('\n');
      out << (first ? head : std::string(kOptionColumn, ' ')) << help.substr(0, nl) << "\n";
      help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
  }
}

constexpr char kAddresses[] =
    "Addresses are a device and a head: D100, R0, M20 (decimal, up to 32767),\n"
    "X1F, Y0, B10, W8000 (hexadecimal, up to FFFF). Nothing but the device's\n"
    "digits may follow the device: D1F, D-5, D1.5 are refused.\n"
    "The 1E frame in binary code over UDP goes through the Kerrow control,\n"
    "which has the devices above. Another --frame, --code or --transport, a\n"
    "--type of 32 or 64 bits, a random read and the CPU's commands go through\n"
    "the typed client, which has every device (TN3, ZR100, SM400; 1E: X Y M\n"
    "B D R W TN TS CN CS S F) up to the frame's head and count limits.\n";

constexpr char kExitStatus[] =
    "Exit status: 0 success, 1 the PLC command failed (the message and what it\n"
    "usually means are printed), 2 bad input or a raised error; nothing is sent\n"
    "on bad input. With --json every outcome, errors too, is JSON on standard\n"
    "output.\n";

}  // namespace

std::span<const OtherCommand> OtherCommands() {
  return kOtherCommands;
}

void PrintOverview(std::ostream& out) {
  out << "usage: ravodur COMMAND [arguments] [options]\n\nPLC commands:\n";
  for (const CommandSpec& c : PlcCommands()) {
    std::string name = "  " + std::string(c.name);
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
  out << "  --help, -h         help; 'ravodur COMMAND --help' for a command\n"
      << "  --version          the version of ravodur\n"
      << "  --                 the end of the options: what follows are arguments\n\n"
      << kAddresses << kExitStatus;
}

void PrintCommandHelp(std::ostream& out, const CommandSpec& command) {
  const std::string usage = UsageOf(command);
  out << "usage: ravodur " << command.name << (usage.empty() ? "" : " ") << usage << " [options]\n"
      << command.summary << ".\n\nOptions:\n";
  PrintOptions(out, OptionsOf(command));
  if (!command.notes.empty()) out << "\n" << command.notes;
  out << "\n" << kAddresses;
  if (command.notes.find("Exit status") == std::string_view::npos) out << kExitStatus;
}

}  // namespace ravodur::cli
