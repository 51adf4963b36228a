// The help texts, made from the option tables.
#ifndef RAVODUR_TOOLS_CLI_HELP_H_
#define RAVODUR_TOOLS_CLI_HELP_H_

#include <ostream>

#include "tools/cli/options.h"

namespace ravodur::cli {

// The commands beside the PLC commands, for the overview and completion.
struct OtherCommand {
  const char* name;
  const char* usage;
  const char* summary;
};
std::span<const OtherCommand> OtherCommands();

void PrintOverview(std::ostream& out);
void PrintCommandHelp(std::ostream& out, const CommandSpec& command);
// The man page's OPTIONS section, in roff, from the same tables: docs/
// ravodur.1 holds it as printed by 'ravodur help --roff', and a test
// fails when the two differ.
void PrintManOptions(std::ostream& out);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_HELP_H_
