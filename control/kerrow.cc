// Construction of a control, its error state and its diagnostics.
#include "ravodur/kerrow.h"

#include <atomic>

#include "control/kerrow_state.h"
#include "control/live_controls.h"

namespace ravodur {

namespace {

// Counts Kerrow instances alive in the process. It is atomic, so controls built and destroyed on
// different threads still change it by one step each.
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

Kerrow::Kerrow() : Kerrow(HostServices{}) {}

Kerrow::Kerrow(const HostServices& host) : Kerrow(host, nullptr) {}

// ControlCreated runs only once State is built. If construction throws, no destructor runs, so the
// count is neither raised nor lowered.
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

// Each call copies the current counters into a new value, so a later drop does not change a
// snapshot already taken.
Kerrow::Diagnostics Kerrow::GetDiagnostics() const {
  Diagnostics d;
  d.strangers_dropped = s_->services.endpoint().StrangersDropped();
  d.oversized_dropped = s_->exchange.counters().oversized_dropped;
  d.stale_drained = s_->exchange.counters().stale_drained;
  d.replies_replaced = s_->exchange.counters().replaced;
  return d;
}

void Kerrow::SetFrameTrace(FrameTrace trace) {
  s_->trace = std::move(trace);
}

}  // namespace ravodur
