// The state one control instance keeps, and the exchange cycle its six PLC
// commands share. Private to the library.
#ifndef RAVODUR_CONTROL_STATE_H_
#define RAVODUR_CONTROL_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravodur/endpoint.h"
#include "ravodur/host.h"
#include "ravodur/kerrow.h"

namespace ravodur {

struct Kerrow::State final : EndpointListener {
  State(const HostServices& host, std::unique_ptr<Endpoint> endpoint);
  ~State() override;

  // --- Exchange cycle (control/exchange.cc) ---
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

  // Parses adr and builds the request header with count normalised in place.
  // An unsupported device records the failure and gives nullopt.
  std::optional<std::string> Header(const std::string& adr, std::string_view code, int16_t& count);
  // Records a failure found by the control.
  void Fail(std::string message);
  // Sends frame and waits for its reply: the data text after the reply code
  // and end code, or nullopt with the failure recorded.
  std::optional<std::string> Transact(const std::string& frame, std::string_view expect);
  std::optional<std::string> AwaitReply(std::string_view expect);

  // --- Notifications (transport/udp1_handlers.cc) ---
  void UDP1_DataArrival(int32_t bytesTotal) override;
  void UDP1_Error(int16_t Number, const std::string& Description) override;

  // Host services; the owned ones exist when the host gave none.
  std::unique_ptr<Clock> own_clock;
  std::unique_ptr<EventPump> own_pump;
  std::unique_ptr<HostSite> own_site;
  Clock& clock;
  EventPump& pump;
  HostSite& site;
  std::unique_ptr<Endpoint> udp1;

  int16_t ErrNum = 0;
  std::string ErrMsg;
  int16_t RxDone = 0;
  std::vector<uint8_t> RxBuf;
  int16_t RxLen = 0;
  std::vector<uint8_t> TxBuf;
  std::vector<int16_t> WordData;
  int16_t WordCount = 0;
  std::vector<uint8_t> BitData;
  int16_t BitCount = 0;
  std::string TxStr = "0";
  std::string RxStr = "0";
  double AcpuWait = 0;

  bool busy = false;
  uint64_t oversized_dropped = 0;
  FrameTrace trace;
};

}  // namespace ravodur

#endif  // RAVODUR_CONTROL_STATE_H_
