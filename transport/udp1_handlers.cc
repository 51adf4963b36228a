// Aiming UDP1 at the PLC, and the handlers of its two notifications.
#include <limits>

#include "control/state.h"

namespace ravodur {

Variant Kerrow::InitUDP(const std::string& ip, int32_t port, int32_t myport) {
  Endpoint& udp1 = *s_->udp1;
  udp1.Close();
  udp1.LocalPort(myport);
  udp1.RemotePort(port);
  udp1.RemoteHost(ip);
  udp1.Protocol(Endpoint::kUdp);
  return {};
}

void Kerrow::CloseUDP() {
  Endpoint& udp1 = *s_->udp1;
  udp1.Close();
  udp1.Protocol(Endpoint::kTcp);
  udp1.RemoteHost("");
  udp1.RemotePort(0);
  udp1.LocalPort(0);
}

void Kerrow::State::UDP1_DataArrival(int32_t /*bytesTotal*/) {
  const int32_t bytes = udp1->BytesReceived();
  // RxLen is 16-bit: a longer datagram cannot be a 1E reply (at most 514
  // bytes) and is taken off the socket and dropped, leaving the state alone.
  if (bytes > std::numeric_limits<int16_t>::max()) {
    std::vector<uint8_t> discard;
    udp1->GetData(discard);
    ++oversized_dropped;
    return;
  }
  RxLen = static_cast<int16_t>(bytes);
  udp1->GetData(RxBuf);
  RxDone = 1;
  if (trace) trace(Direction::kReceived, RxBuf);
}

void Kerrow::State::UDP1_Error(int16_t Number, const std::string& Description) {
  ErrNum = Number;
  ErrMsg = Description;
}

}  // namespace ravodur
