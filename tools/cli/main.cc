// ravodur: the command-line tool for the Kerrow control.
#include <iostream>
#include <string>
#include <vector>

#include "ravodur/error.h"
#include "tools/cli/args.h"
#include "tools/cli/plc_commands.h"
#include "tools/cli/plc_session.h"
#include "tools/cli/sim_command.h"

namespace {

using namespace ravodur::cli;

void PrintOverview(std::ostream& out) {
  out << "usage: ravodur COMMAND [arguments] [options]\n\nPLC commands:\n";
  for (const Subcommand& c : PlcSubcommands()) {
    out << "  " << c.name << std::string(14 - std::string(c.name).size(), ' ') << c.summary << "\n";
  }
  out << "\nOther commands:\n"
      << "  sim           run the PLC simulator\n"
      << "  demo          run the simulator in-process and exercise the control\n"
      << "\nOptions of the PLC commands:\n"
      << kPlcOptionsHelp << "\nAddresses are a device letter and a head: D100, R0, M20 (decimal),\n"
      << "X1F, Y0, B10, W8000 (hexadecimal). 'ravodur COMMAND --help' for more.\n"
      << "Exit status: 0 success, 1 the PLC command failed, 2 bad input or a raised error.\n";
}

void PrintSubcommandHelp(const Subcommand& c) {
  std::cout << "usage: ravodur " << c.usage << " [options]\n"
            << c.summary << ".\n\nOptions:\n"
            << kPlcOptionsHelp;
  const std::string name = c.name;
  if (name == "read") std::cout << "  --hex              show the values in hex too\n";
  if (name == "watch") {
    std::cout << "  --bits             bit points instead of words\n"
              << "  --interval S       seconds between polls (default 1)\n"
              << "  --count N          stop after N polls (default: until Ctrl-C)\n"
              << "In a terminal the table refreshes in place and marks changed values;\n"
              << "otherwise one line is printed per poll.\n";
  }
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

int Main(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
    PrintOverview(argv.empty() ? std::cerr : std::cout);
    return argv.empty() ? 2 : 0;
  }
  const std::string command = argv[0];
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (command == "sim" || command == "demo") {
    if (WantsHelp(rest)) {
      std::cout << (command == "sim" ? kSimHelp : kDemoHelp);
      return 0;
    }
    return command == "sim" ? RunSim(rest) : RunDemo(rest);
  }
  for (const Subcommand& c : PlcSubcommands()) {
    if (command != c.name) continue;
    if (WantsHelp(rest)) {
      PrintSubcommandHelp(c);
      return 0;
    }
    return c.run(rest);
  }
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Main(args);
  } catch (const UsageError& e) {
    std::cerr << "ravodur: " << e.what() << "\n(see 'ravodur --help')" << std::endl;
  } catch (const ravodur::Error& e) {
    std::cerr << "ravodur: error " << e.Number() << ": " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "ravodur: " << e.what() << std::endl;
  }
  return 2;
}
