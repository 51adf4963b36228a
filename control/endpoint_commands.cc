// Aiming the control's endpoint UDP1 at a PLC, and releasing it.
#include "control/kerrow_state.h"

namespace ravodur {

Variant Kerrow::InitUDP(const std::string& ip, int32_t port, int32_t myport) {
  Endpoint& udp1 = s_->services.endpoint();
  udp1.Close();
  udp1.LocalPort(myport);
  udp1.RemotePort(port);
  udp1.RemoteHost(ip);
  udp1.Protocol(Endpoint::kUdp);
  return {};
}

void Kerrow::CloseUDP() {
  Endpoint& udp1 = s_->services.endpoint();
  udp1.Close();
  udp1.Protocol(Endpoint::kTcp);
  udp1.RemoteHost("");
  udp1.RemotePort(0);
  udp1.LocalPort(0);
}

}  // namespace ravodur
