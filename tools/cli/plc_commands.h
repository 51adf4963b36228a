// The one-shot PLC commands: read, write, read-bits, write-bits,
// read-string, write-string, the CPU's run, stop, pause, reset, model,
// and ping, unlock, lock, clear-error. Their arguments are checked before they run (options.h);
// each returns the exit status.
#ifndef RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_
#define RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_

namespace ravodur::cli {

class Invocation;

int RunRead(const Invocation& in);
int RunWrite(const Invocation& in);
int RunReadBits(const Invocation& in);
int RunWriteBits(const Invocation& in);
int RunReadString(const Invocation& in);
int RunWriteString(const Invocation& in);

// The CPU's commands (cpu_commands.cc), always through the client.
int RunRemoteRun(const Invocation& in);
int RunRemoteStop(const Invocation& in);
int RunRemotePause(const Invocation& in);
int RunRemoteReset(const Invocation& in);
int RunModel(const Invocation& in);
int RunPing(const Invocation& in);
int RunUnlock(const Invocation& in);
int RunLock(const Invocation& in);
int RunClearError(const Invocation& in);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_PLC_COMMANDS_H_
