// The one-shot PLC subcommands: read, write, read-bits, write-bits,
// read-string, write-string.
#ifndef RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_
#define RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_

#include <string>
#include <vector>

namespace ravodur::cli {

struct Subcommand {
  const char* name;
  const char* usage;    // the line after "ravodur "
  const char* summary;  // one line for the overview
  int (*run)(const std::vector<std::string>& argv);
};

// The PLC subcommands, for the dispatcher and the help.
const std::vector<Subcommand>& PlcSubcommands();

// "D100" + 2 -> "D102", "X1F" + 1 -> "X20"; "ADR+i" when adr is not plain.
std::string OffsetLabel(const std::string& adr, int offset);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_
