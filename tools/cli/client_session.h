// The one path of every PLC command: ravodur::Client aimed by --plc (an
// address or a name from the PLC file) and the other PLC options. A failed
// call is a Failure (exit status 1) with its summary, explanation and end
// code, the same words on every frame, code and transport; input the client
// refuses before sending is a UsageError, and a host name that does not
// resolve, a local port in use or no route is an Error (exit status 2).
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

// The client's options: the PLC named or addressed by --plc (else
// RAVODUR_PLC, else the client's default 127.0.0.1:5000), a named PLC's
// settings from the PLC file, then --frame, --code, --transport,
// --timeout (or --wait: the PLC's timer, and twice it rounded to whole
// seconds for our wait, 10 s when that is 0) and --local-port over them.
// The remote password: asked on the terminal with --password-prompt, else
// RAVODUR_PASSWORD, else the named PLC's. Throws UsageError; a PLC file
// that cannot be read (or holds a password others can read) raises Error.
ClientOptions ClientOptionsOf(const Invocation& invocation);

// What a session does with the remote password.
enum class PasswordUse : uint8_t {
  kOnConnect,  // the client unlocks before its first request
  kCommand,    // unlock and lock send it themselves: asked on a terminal
               // when none is given, and required
};

// The seconds --wait stands for: twice it, rounded half to even, and 10
// when that is 0.
double ReplyWaitSeconds(double wait);

// "3E binary tcp".
std::string Describe(const ClientOptions& options);

class ClientSession {
 public:
  // With --trace, every frame goes to standard error (binary code as hex,
  // ASCII code as its text), late ones marked. Raises Error 1003 when the
  // PLC's host name does not resolve. interrupted, when given, is asked
  // while a call waits: true abandons it with ravodur::Interrupted.
  explicit ClientSession(const Invocation& invocation, std::function<bool()> interrupted = {},
                         PasswordUse password_use = PasswordUse::kOnConnect);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool json() const { return json_; }
  const ClientOptions& options() const { return client_.options(); }
  // With PasswordUse::kCommand: the password, which the client's options
  // then do not hold.
  const std::string& password() const { return password_; }

  // Runs calls of the client. False when one raised a PLC failure (kept for
  // LastFailure and Fail); std::invalid_argument becomes a UsageError:
  // nothing was sent. A socket refusing the local port or the route before
  // anything was sent raises Error with its errno (exit status 2).
  bool Run(const std::function<void(Client&)>& calls);

  const Failure& LastFailure() const { return failure_; }

  // A success: the human text, or the JSON object with "ok": true first
  // and the last frames ("tx", "rx", as hex) last. Returns exit status 0.
  int Succeed(const std::string& human, JsonObject fields = {});
  // The failure explained (or as JSON, with "abnormal_code" for the 1E end
  // code 5B, "error_info" for a 3E/4E end code, then "tx" and "rx");
  // returns 1.
  // Counts a failed split write's written values in the command's own
  // units: per words make one ("value(s)" of --type int32: 2 words).
  void CountWrittenIn(size_t per, const std::string& unit);
  int Fail();

 private:
  void Trace();
  void OnFrame(bool sent, std::span<const uint8_t> bytes, bool late);

  bool json_ = false;
  bool trace_ = false;
  bool ascii_ = false;
  bool sent_ = false;  // a request of the current Run went out
  int replies_ = 0;    // datagrams that came for the last request
  std::string tx_;     // the last request, as hex
  std::string rx_;     // what came for it
  std::string password_;
  Client client_;
  Failure failure_;
  std::optional<ErrorInfo> error_info_;
  Client::Statistics seen_{};
};

// The JSON object of any failure: the exit status, the error's number and
// message, an English hint, the PLC's end code (null when it gave none).
JsonObject ErrorJson(int status, int errn, const std::string& errm, const std::string& hint,
                     const std::optional<std::string>& end_code = std::nullopt);

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_CLIENT_SESSION_H_
