// The reads of read and watch: COUNT values of a type from ADR (or the one
// bit of a word, D100.3), with the address of each value.
#ifndef RAVODUR_TOOLS_CLI_VALUE_READER_H_
#define RAVODUR_TOOLS_CLI_VALUE_READER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/client_session.h"
#include "tools/cli/value_types.h"

namespace ravodur::cli {

// "D100.3": a bit-of-a-word argument as the client takes it (the bit in hex).
std::string WordBitText(const ArgValue& v);

class ValueReader {
 public:
  // ADR is in.Arg(0), COUNT in.Arg(1), the type in.type(). interrupted
  // goes to the session. Throws UsageError.
  explicit ValueReader(const Invocation& in, std::function<bool()> interrupted = {});

  // The values (text: one), or nullopt when the PLC command failed.
  std::optional<std::vector<ShownValue>> Read();
  const Failure& LastFailure() const { return session_.LastFailure(); }
  // The address of each value: D100, D102 for two int32; M0, M16 for two
  // words of M; LTN0, LTN1 for two long timers; U3E0\G10, U3E0\G12 for two
  // int32 of buffer memory; the head alone for a text; D100.3 for a bit of
  // a word.
  std::vector<std::string> Labels() const;

  bool json() const { return session_.json(); }
  int Succeed(const std::string& human, JsonObject fields = {}) {
    return session_.Succeed(human, std::move(fields));
  }
  int Fail() { return session_.Fail(); }

 private:
  // LTN, LCN, LZ...: a 32-bit value a point.
  bool DoubleWordPoints() const;

  std::string adr_;  // as the client reads it: "D100", "D100.3", "U3E0\G10"
  ArgValue head_arg_;
  frame::DeviceAddress head_;
  size_t count_;
  ValueType type_;
  bool word_bit_;
  ClientSession session_;
};

}  // namespace ravodur::cli

#endif  // RAVODUR_TOOLS_CLI_VALUE_READER_H_
