// ravodur: the command-line tool: PLC commands through ravodur::Client, the
// simulator, the collector and its view.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "ravodur/error.h"
#include "tools/cli/args.h"
#include "tools/cli/client_session.h"
#include "tools/cli/collect_command.h"
#include "tools/cli/completion.h"
#include "tools/cli/help.h"
#include "tools/cli/options.h"
#include "tools/cli/sim_command.h"

namespace {

using namespace ravodur::cli;

// The command line split at the command's name: the options before it, and
// the arguments after it ("--" kept, so that what follows stays arguments).
struct Split {
  // Options and their values that came before the command's name, kept in the order given.
  std::vector<std::string> before;
  // Empty when the line has no command: only options, nothing at all, or a "--" with nothing after
  // it.
  std::string command;
  std::vector<std::string> after;
};

// Whether an option of any PLC command takes a value, or nullopt when no
// command has it.
std::optional<bool> TakesValue(std::string_view name) {
  // The options every PLC command takes are checked first, then each command's own options; the
  // first option with the name decides.
  for (const OptionSpec& o : PlcOptions())
    if (o.name == name) return o.kind != ValueKind::kFlag;
  for (const CommandSpec& c : PlcCommands())
    for (const OptionSpec& o : c.options)
      if (o.name == name) return o.kind != ValueKind::kFlag;
  return std::nullopt;
}

Split SplitAtCommand(const std::vector<std::string>& argv) {
  Split s;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") {
      if (i + 1 < argv.size()) {
        s.command = argv[i + 1];
        s.after.push_back("--");
        s.after.insert(s.after.end(), argv.begin() + static_cast<long>(i) + 2, argv.end());
      }
      return s;
    }
    if (t == "-h" || t == "--help" || t == "--version") {
      s.before.push_back(t);
      continue;
    }
    // An option given by a name no PLC command knows stops the tool here; the simulator's options
    // are only read after "sim".
    if (t.size() > 2 && t.starts_with("--")) {
      const size_t eq = t.find('=');
      const auto valued =
          TakesValue(t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      if (!valued) {
        throw UsageError("unknown option " + t +
                         " before the command (see 'ravodur --help'; the simulator's options go "
                         "after 'sim')");
      }
      s.before.push_back(t);
      // "--plc=X" carries its value. "--plc X" takes the next token. A valued option that ends the
      // line takes nothing, and Invocation reports the missing value later.
      if (*valued && eq == std::string::npos && i + 1 < argv.size()) s.before.push_back(argv[++i]);
      continue;
    }
    s.command = t;
    s.after.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
    return s;
  }
  return s;
}

// Scanning stops at "--", so a "--help" after it is an argument and not a request for help.
bool WantsHelp(const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens) {
    if (t == "--") return false;
    if (t == "--help" || t == "-h") return true;
  }
  return false;
}

bool Contains(const std::vector<std::string>& tokens, const std::string& word) {
  return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

// Handles --version first, then help topics when there is no command or the command is "help".
// Otherwise it joins the options before the command and the arguments after it into one token
// list, so an option given on either side reaches the command.
int Main(const std::vector<std::string>& argv) {
  const Split split = SplitAtCommand(argv);
  if (Contains(split.before, "--version")) {
    std::cout << "ravodur " << RAVODUR_VERSION_TEXT << std::endl;
    return 0;
  }
  if (split.command.empty() || split.command == "help") {
    const std::string topic = split.after.empty() ? "" : split.after[0];
    // "help --roff" prints the manual page's options only when it stands alone; "help --roff x"
    // falls through to the other topics.
    if (split.command == "help" && topic == "--roff" && split.after.size() == 1) {
      PrintManOptions(std::cout);
      return 0;
    }
    if (const CommandSpec* c = FindPlcCommand(topic)) {
      PrintCommandHelp(std::cout, *c);
      return 0;
    }
    if (topic == "collect" || topic == "view") {
      std::cout << (topic == "collect" ? kCollectHelp : kViewHelp);
      return 0;
    }
    if (topic == "sim" || topic == "demo") {
      std::cout << (topic == "sim" ? kSimHelp : kDemoHelp);
      return 0;
    }
    // Stops a mistyped topic such as "help reed" from printing the overview as if it were asked
    // for.
    if (!topic.empty()) throw UsageError("no help for '" + topic + "': it is not a command");
    if (split.command == "help" || WantsHelp(split.before)) {
      PrintOverview(std::cout);
      return 0;
    }
    // Only a bare "ravodur" gets the overview on standard error with status 2; options with no
    // command are a usage error.
    if (argv.empty()) {
      PrintOverview(std::cerr);
      return 2;
    }
    throw UsageError("no command given (see 'ravodur --help')");
  }
  std::vector<std::string> tokens = split.before;
  tokens.insert(tokens.end(), split.after.begin(), split.after.end());

  if (split.command == "sim" || split.command == "demo") {
    if (WantsHelp(tokens)) {
      std::cout << (split.command == "sim" ? kSimHelp : kDemoHelp);
      return 0;
    }
    return split.command == "sim" ? RunSim(tokens) : RunDemo(tokens);
  }
  if (split.command == "collect") {
    if (WantsHelp(tokens)) {
      std::cout << kCollectHelp;
      return 0;
    }
    return RunCollect(tokens);
  }
  if (split.command == "view") {
    if (WantsHelp(tokens)) {
      std::cout << kViewHelp;
      return 0;
    }
    return RunView(tokens);
  }
  if (split.command == "completion") {
    // Any other token, even an option such as --json placed before the command, makes this a usage
    // error.
    if (tokens != std::vector<std::string>{"bash"})
      throw UsageError("usage: ravodur completion bash");
    std::cout << BashCompletion();
    return 0;
  }
  const CommandSpec* command = FindPlcCommand(split.command);
  if (command == nullptr) {
    throw UsageError("unknown command '" + split.command + "' (see 'ravodur --help')");
  }
  if (WantsHelp(tokens)) {
    PrintCommandHelp(std::cout, *command);
    return 0;
  }
  // Invocation checks every token, and a UsageError it throws reaches main, so nothing is sent to
  // the PLC.
  return command->run(Invocation(*command, tokens));
}

// With --json anywhere among the options, failures are JSON too.
bool JsonAsked(const std::vector<std::string>& argv) {
  // Reads the raw arguments, so --json counts whether it comes before or after the command, but
  // not after "--".
  for (const std::string& a : argv) {
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

// Every failure exits with status 2. An errn of -1 means the error has no number, so none is
// printed.
int Report(bool json, int errn, const std::string& errm, const std::string& hint) {
  if (json) {
    std::cout << ErrorJson(2, errn, errm, hint).str() << std::endl;
  } else {
    std::cerr << "ravodur: " << (errn != -1 ? "error " + std::to_string(errn) + ": " : "") << errm
              << (hint.empty() ? "" : "\n" + hint) << std::endl;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program's name.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Decided before Main runs, so a failure thrown while parsing is still reported as JSON.
  const bool json = JsonAsked(args);
  try {
    return Main(args);
  } catch (const UsageError& e) {
    // The hint that nothing reached the PLC is added only to JSON output; on a terminal the
    // message stands alone.
    return Report(json, -1, e.what(), json ? "Bad input: nothing was sent to the PLC." : "");
  } catch (const ravodur::Error& e) {
    return Report(json, e.Number(), e.what(), HintForError(e.Number()));
  } catch (const std::exception& e) {
    return Report(json, -1, e.what(), "");
  }
}
