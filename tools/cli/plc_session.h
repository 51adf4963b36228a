// What every PLC command shares: the options that aim the control, the one
// path by which read, read-bits and watch read, the frame trace, and how
// results and failures are printed.
#ifndef RAVODUR_TOOLS_CLI_PLC_SESSION_H_
#define RAVODUR_TOOLS_CLI_PLC_SESSION_H_

#include <optional>
#include <string>
#include <vector>

#include "frame/strict_address.h"
#include "ravodur/kerrow.h"
#include "tools/cli/failure.h"
#include "tools/cli/json.h"
#include "tools/cli/options.h"

namespace ravodur::cli {

// The default AcpuWait of the tool: the PLC's timer 1 s, our wait 2 s.
inline constexpr double kDefaultWaitSeconds = 1.0;

// Words or bit points from a head address.
struct ReadRequest {
  frame::DeviceAddress head;
  int count = 1;
  bool bits = false;
};

// The address of the i-th value of a read: "D102"; the words of a bit
// device hold 16 points each, so M0 x2 words is M0, M16.
std::string PointLabel(const ReadRequest& request, int i);

// --wait (default 1), with a warning on standard error when the wait for a
// reply becomes 10 s.
double WaitOf(const Invocation& invocation);

// --local-port (default 0), with a warning on standard error when a fixed
// port meets a frame without serial numbers over UDP.
uint16_t LocalPortOf(const Invocation& invocation);

class PlcSession {
 public:
  // Reads --plc (or RAVODUR_PLC), --local-port, --wait, --trace and --json,
  // and aims the control. Warns on standard error when the wait for a
  // reply becomes 10 s. Throws UsageError.
  explicit PlcSession(const Invocation& invocation, HostServices host = {});

  Kerrow& control() { return control_; }
  bool json() const { return json_; }

  // Runs one PLC command of the control (returning 1 on success), then
  // closes its entry in the trace. False when the command failed.
  template <typename Command>
  bool Run(Command&& command) {
    struct Closer {
      PlcSession& s;
      ~Closer() { s.EndCommand(); }
    } closer{*this};
    return command(control_) == 1;
  }

  // The read path of read, read-bits and watch: the values asked (an odd
  // bit count's pad point left out), or nullopt when the command failed.
  std::optional<std::vector<long>> Read(const ReadRequest& request);

  Failure LastFailure() const;

  // A success: the human text, or with --json the object with "ok": true
  // first and the frames ("tx", "rx") last. Returns exit status 0.
  int Succeed(const std::string& human, JsonObject fields = {});
  // The control's failure with its explanation (or as JSON); returns 1.
  int Fail();

 private:
  void EndCommand();

  Kerrow control_;
  bool json_ = false;
  bool trace_ = false;
  // Between a request sent and its reply; a reply at any other time is late.
  bool awaiting_reply_ = false;
  Kerrow::Diagnostics seen_{};
};

// The JSON object of any failure: the exit status, the error's number and
// message, an English hint, the PLC's end code (null when it gave none).
JsonObject ErrorJson(int status, int errn, const std::string& errm, const std::string& hint,
                     const std::optional<std::string>& end_code = std::nullopt);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_PLC_SESSION_H_
