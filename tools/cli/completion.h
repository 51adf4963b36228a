// The bash completion script, made from the same tables the parser checks
// arguments with.
#ifndef RAVODUR_TOOLS_CLI_COMPLETION_H_
#define RAVODUR_TOOLS_CLI_COMPLETION_H_

#include <string>

namespace ravodur::cli {

std::string BashCompletion();

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_COMPLETION_H_
