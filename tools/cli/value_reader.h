// The reads of read and watch: COUNT values of a type from ADR, through the
// control (PlcSession) for what it does, else through the client
// (ClientSession), with the same output either way.
#ifndef RAVODUR_TOOLS_CLI_VALUE_READER_H_
#define RAVODUR_TOOLS_CLI_VALUE_READER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravodur/host.h"
#include "tools/cli/client_session.h"
#include "tools/cli/plc_session.h"
#include "tools/cli/value_types.h"

namespace ravodur::cli {

class ValueReader {
 public:
  // ADR is in.Arg(0), COUNT in.Arg(1), the type in.type(). host goes to
  // the control only. Throws UsageError.
  explicit ValueReader(const Invocation& in, HostServices host = {});

  // The values (text: one), or nullopt when the PLC command failed.
  std::optional<std::vector<ShownValue>> Read();
  Failure LastFailure() const;
  // The address of each value: D100, D102 for two int32; the head alone
  // for a text.
  std::vector<std::string> Labels() const;

  bool json() const;
  int Succeed(const std::string& human, JsonObject fields = {});
  int Fail();

 private:
  frame::DeviceAddress head_;
  size_t count_;
  ValueType type_;
  std::unique_ptr<PlcSession> control_;
  std::unique_ptr<ClientSession> client_;
};

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_VALUE_READER_H_
