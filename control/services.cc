#include "control/services.h"

namespace ravodur {

namespace {

class RunModeSite final : public HostSite {};

}  // namespace

Services::Services(const HostServices& host, std::unique_ptr<Endpoint> endpoint)
    : own_clock_(host.clock ? nullptr : MakeMonotonicClock()),
      own_pump_(host.pump ? nullptr : MakePollEventPump()),
      own_site_(host.site ? nullptr : std::make_unique<RunModeSite>()),
      clock_(host.clock ? host.clock : own_clock_.get()),
      pump_(host.pump ? host.pump : own_pump_.get()),
      site_(host.site ? host.site : own_site_.get()),
      endpoint_(endpoint ? std::move(endpoint) : MakeUdpEndpoint(*pump_)) {}

Services::~Services() {
  // The endpoint unwatches its socket from the pump as it closes, so it goes
  // before a pump of our own.
  endpoint_->Close();
  endpoint_.reset();
}

}  // namespace ravodur
