// ravodur collect: polls the PLCs of a configuration file into SQLite, an
// MQTT broker and standard output. ravodur view: the collector's web view
// over a file it recorded.
#ifndef RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_
#define RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_

#include <string>
#include <vector>

namespace ravodur::cli {

extern const char kCollectHelp[];

int RunCollect(const std::vector<std::string>& argv);

extern const char kViewHelp[];

int RunView(const std::vector<std::string>& argv);

// --http's [ADDR]:PORT, [IPv6]:PORT; no address is loopback, port 0 lets
// the kernel choose. Throws UsageError.
void SplitHttp(const std::string& text, std::string& host, int& port);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_COLLECT_COMMAND_H_
