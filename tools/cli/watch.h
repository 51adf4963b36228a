// ravodur watch: a live table of words or bits.
#ifndef RAVODUR_TOOLS_CLI_WATCH_H_
#define RAVODUR_TOOLS_CLI_WATCH_H_

#include <string>
#include <vector>

namespace ravodur::cli {

int RunWatch(const std::vector<std::string>& argv);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_WATCH_H_
