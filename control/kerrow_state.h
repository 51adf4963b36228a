// What one control instance holds. Private to the library (and hidden: the
// nested type would otherwise be exported with Kerrow).
#ifndef RAVODUR_CONTROL_KERROW_STATE_H_
#define RAVODUR_CONTROL_KERROW_STATE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/cell_buffer.h"
#include "control/services.h"
#include "exchange/exchange.h"
#include "ravodur/kerrow.h"

namespace ravodur {

struct __attribute__((visibility("hidden"))) Kerrow::State final : exchange::Observer {
  State(const HostServices& host, std::unique_ptr<Endpoint> endpoint);

  // Raises kCommandInProgress when a command of this control is waiting;
  // marks the control busy for the scope's lifetime otherwise.
  class CommandScope {
   public:
    explicit CommandScope(State& s);
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

   private:
    State& s_;
  };

  // Parses adr and builds the request header for request code, with count
  // normalised in place. An unsupported device records the failure and
  // gives nullopt.
  std::optional<std::vector<uint8_t>> Header(const std::string& adr, uint8_t code, int16_t& count);
  // Records a failure found by the control.
  void Fail(std::string message);
  // Sends request and waits for the reply to request code: the reply's data
  // after the reply code and end code, or nullopt with the failure recorded.
  std::optional<std::span<const uint8_t>> Transact(std::vector<uint8_t> request, uint8_t code);

  // exchange::Observer: the link's reports feed the error state and trace.
  void OnSent(std::span<const uint8_t> bytes) override;
  void OnArrival(std::span<const uint8_t> bytes, bool stale) override;
  void OnSocketError(int16_t number, const std::string& text, bool stale) override;

  Services services;
  exchange::Exchange exchange;

  int16_t ErrNum = 0;
  std::string ErrMsg;
  control::CellBuffer<int16_t> WordData;
  control::CellBuffer<uint8_t> BitData;
  std::string TxStr = "0";
  std::string RxStr = "0";
  double AcpuWait = 0;

  bool busy = false;
  FrameTrace trace;
};

}  // namespace ravodur

#endif  // RAVODUR_CONTROL_KERROW_STATE_H_
