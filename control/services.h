// The default wiring of a control: what it uses for each host service the
// host did not give, and its UDP endpoint.
#ifndef RAVODUR_CONTROL_SERVICES_H_
#define RAVODUR_CONTROL_SERVICES_H_

#include <memory>

#include "ravodur/endpoint.h"
#include "ravodur/host.h"

namespace ravodur {

// The services a control runs on: the host's where it gave them, owned
// defaults otherwise (a monotonic clock, a poll(2) pump that watches only
// this control's socket, a site in run mode, the library's UDP endpoint).
class Services {
 public:
  Services(const HostServices& host, std::unique_ptr<Endpoint> endpoint);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Clock& clock() { return *clock_; }
  EventPump& pump() { return *pump_; }
  HostSite& site() { return *site_; }
  Endpoint& endpoint() { return *endpoint_; }

 private:
  std::unique_ptr<Clock> own_clock_;
  std::unique_ptr<EventPump> own_pump_;
  std::unique_ptr<HostSite> own_site_;
  Clock* clock_;
  EventPump* pump_;
  HostSite* site_;
  std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace ravodur

#endif  // RAVODUR_CONTROL_SERVICES_H_
