// ravodur watch: a live table of words or bits, and logs of every poll.
#ifndef RAVODUR_TOOLS_CLI_WATCH_H_
#define RAVODUR_TOOLS_CLI_WATCH_H_

namespace ravodur::cli {

class Invocation;

int RunWatch(const Invocation& in);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_WATCH_H_
