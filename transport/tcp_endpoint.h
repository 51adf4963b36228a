// A TCP link to a PLC behind the same Endpoint seam as the UDP one. The
// stream's bytes are passed on as they come, in pieces; the exchange above
// cuts them into replies (a transport knows sockets, not frames).
#ifndef RAVODUR_TRANSPORT_TCP_ENDPOINT_H_
#define RAVODUR_TRANSPORT_TCP_ENDPOINT_H_

#include <chrono>
#include <memory>

#include "ravodur/endpoint.h"
#include "ravodur/host.h"
#include "transport/stream_link.h"

namespace ravodur {

// Connects on the first send after it is aimed (and again after Close or a
// failure), waiting at most connect_timeout; raises Error (system category)
// when the connection or the send fails. A peer that closes or resets the
// connection is reported through UDP1_Error (ECONNRESET) and the connection
// is dropped.
std::unique_ptr<Endpoint> MakeTcpEndpoint(EventPump& pump,
                                          std::chrono::milliseconds connect_timeout);

}  // namespace ravodur

#endif  // RAVODUR_TRANSPORT_TCP_ENDPOINT_H_
