// The PLC commands' path through ravodur::Client, for what the control does
// not do: the 3E and 4E frames, ASCII code, TCP, values of 32 and 64 bits,
// random reads and the CPU's remote commands. It takes the same options as
// PlcSession and reports like it: a failed call is a Failure (exit status
// 1) with its summary, explanation and end code; input the client refuses
// before sending is a UsageError, and a host name that does not resolve, a
// local port in use or no route is an Error as the control raises it (exit
// status 2).
#ifndef RAVODUR_TOOLS_CLI_CLIENT_SESSION_H_
#define RAVODUR_TOOLS_CLI_CLIENT_SESSION_H_

#include <functional>
#include <optional>
#include <string>

#include "ravodur/client.h"
#include "tools/cli/failure.h"
#include "tools/cli/json.h"
#include "tools/cli/options.h"

namespace ravodur::cli {

// The client's options from --plc (or RAVODUR_PLC), --local-port, --wait
// (the PLC's timer, and twice it for our wait, as the control does),
// --frame, --code and --transport. Throws UsageError.
ClientOptions ClientOptionsOf(const Invocation& invocation);

// "3E binary tcp".
std::string Describe(const ClientOptions& options);

class ClientSession {
 public:
  // With --trace, every frame goes to standard error as the control's do
  // (binary code as hex, ASCII code as its text), late ones marked. Raises
  // Error 1003 when the PLC's host name does not resolve.
  explicit ClientSession(const Invocation& invocation);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool json() const { return json_; }
  const ClientOptions& options() const { return client_.options(); }

  // Runs calls of the client. False when one raised a PLC failure (kept for
  // LastFailure and Fail); std::invalid_argument becomes a UsageError:
  // nothing was sent. A socket refusing the local port or the route before
  // anything was sent raises Error with its errno, as the control does.
  bool Run(const std::function<void(Client&)>& calls);

  const Failure& LastFailure() const { return failure_; }

  // As PlcSession's: the human text, or the JSON object with "ok": true
  // first and the last frames ("tx", "rx", as hex) last.
  int Succeed(const std::string& human, JsonObject fields = {});
  // The failure explained (or as JSON, with "error_info" for a 3E/4E end
  // code, then "tx" and "rx"); returns 1.
  int Fail();

 private:
  void Trace();
  void OnFrame(bool sent, std::span<const uint8_t> bytes, bool late);

  bool json_ = false;
  bool trace_ = false;
  bool ascii_ = false;
  bool sent_ = false;  // a request of the current Run went out
  std::string tx_;     // the last request, as hex
  std::string rx_;     // what came for it
  Client client_;
  Failure failure_;
  std::optional<ErrorInfo> error_info_;
  Client::Statistics seen_{};
};

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_CLIENT_SESSION_H_
