// What every PLC subcommand shares: the options that aim the control, and
// how results and failures are printed.
#ifndef RAVODUR_TOOLS_CLI_PLC_SESSION_H_
#define RAVODUR_TOOLS_CLI_PLC_SESSION_H_

#include <string>
#include <vector>

#include "ravodur/kerrow.h"
#include "tools/cli/args.h"

namespace ravodur::cli {

// The default AcpuWait of the tool: the PLC's timer 1 s, our wait 2 s.
inline constexpr double kDefaultWaitSeconds = 1.0;

// The options every PLC subcommand takes, with their help text.
extern const std::set<std::string> kPlcFlags;
extern const std::set<std::string> kPlcValued;
extern const char kPlcOptionsHelp[];

// Parses the arguments of a PLC command: the shared options, plus the
// command's own flags and valued options.
Args ParsePlcArgs(const std::vector<std::string>& argv, std::set<std::string> flags = {},
                  std::set<std::string> valued = {});

struct PlcTarget {
  std::string host;
  int32_t port = 0;
};

// "HOST:PORT" or "[V6]:PORT".
PlcTarget ParsePlcTarget(const std::string& text);

class PlcSession {
 public:
  // Reads --plc (or RAVODUR_PLC), --local-port, --wait, --trace and --json,
  // and aims the control. Throws UsageError.
  explicit PlcSession(const Args& args, HostServices host = {});

  Kerrow& control() { return control_; }
  bool json() const { return json_; }

  // Prints a success (values may be empty) and returns exit status 0.
  int Succeed(const std::string& human, const std::vector<long>* values = nullptr,
              const std::string* text = nullptr);
  // Prints the control's failure with an explanation; returns exit status 1.
  int Fail();

 private:
  Kerrow control_;
  bool json_ = false;
};

// An English explanation of a failure recorded by the control.
std::string ExplainFailure(int errn, const std::string& errm, const std::string& rx,
                           double acpu_wait);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_PLC_SESSION_H_
