#include "ravodur/host.h"
#include "ravodur/endpoint.h"

namespace ravodur {

// Out-of-line destructors anchor the interfaces' vtables in the library.
Clock::~Clock() = default;
EventSource::~EventSource() = default;
EventPump::~EventPump() = default;
HostSite::~HostSite() = default;
EndpointListener::~EndpointListener() = default;
Endpoint::~Endpoint() = default;

}  // namespace ravodur
