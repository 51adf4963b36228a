// Construction of a control, its error state and its diagnostics.
#include "ravodur/kerrow.h"

#include <atomic>

#include "control/live_controls.h"
#include "control/state.h"

namespace ravodur {

namespace {

class RunModeSite final : public HostSite {};

std::atomic<long> g_live_controls{0};

}  // namespace

long LiveControls() {
  return g_live_controls.load();
}
void ControlCreated() {
  ++g_live_controls;
}
void ControlDestroyed() {
  --g_live_controls;
}

Kerrow::State::State(const HostServices& host, std::unique_ptr<Endpoint> endpoint)
    : own_clock(host.clock ? nullptr : MakeMonotonicClock()),
      own_pump(host.pump ? nullptr : MakePollEventPump()),
      own_site(host.site ? nullptr : std::make_unique<RunModeSite>()),
      clock(host.clock ? *host.clock : *own_clock),
      pump(host.pump ? *host.pump : *own_pump),
      site(host.site ? *host.site : *own_site),
      udp1(endpoint ? std::move(endpoint) : MakeUdpEndpoint(pump)) {
  udp1->SetListener(this);
}

Kerrow::State::~State() {
  // The endpoint unwatches its socket from the pump as it closes.
  udp1->Close();
}

Kerrow::Kerrow() : Kerrow(HostServices{}) {}

Kerrow::Kerrow(const HostServices& host) : Kerrow(host, nullptr) {}

Kerrow::Kerrow(const HostServices& host, std::unique_ptr<Endpoint> udp1)
    : s_(std::make_unique<State>(host, std::move(udp1))) {
  ControlCreated();
}

Kerrow::~Kerrow() {
  ControlDestroyed();
}

int16_t Kerrow::UDPErrn() const {
  return s_->ErrNum;
}

std::string Kerrow::UDPErrm() const {
  return s_->ErrMsg;
}

Kerrow::Diagnostics Kerrow::GetDiagnostics() const {
  Diagnostics d;
  d.strangers_dropped = s_->udp1->StrangersDropped();
  d.oversized_dropped = s_->oversized_dropped;
  return d;
}

void Kerrow::SetFrameTrace(FrameTrace trace) {
  s_->trace = std::move(trace);
}

}  // namespace ravodur
