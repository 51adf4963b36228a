// ravodur collect: polls the PLCs of a configuration file into SQLite, an
// MQTT broker and standard output.
#ifndef RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_
#define RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_

#include <string>
#include <vector>

namespace ravodur::cli {

extern const char kCollectHelp[];

int RunCollect(const std::vector<std::string>& argv);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_
