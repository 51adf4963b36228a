// ravodur sim and ravodur demo: the simulator from the command line, and a
// tour of the control against it.
#ifndef RAVODUR_TOOLS_CLI_SIM_COMMAND_H_
#define RAVODUR_TOOLS_CLI_SIM_COMMAND_H_

#include <string>
#include <vector>

namespace ravodur::cli {

extern const char kSimHelp[];
extern const char kDemoHelp[];

int RunSim(const std::vector<std::string>& argv);
int RunDemo(const std::vector<std::string>& argv);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_SIM_COMMAND_H_
