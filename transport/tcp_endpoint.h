// A TCP link to a PLC behind the same Endpoint seam as the UDP one. The
// stream's bytes are passed on as they come, in pieces; the exchange above
// cuts them into replies (a transport knows sockets, not frames).
#ifndef RAVODUR_TRANSPORT_TCP_ENDPOINT_H_
#define RAVODUR_TRANSPORT_TCP_ENDPOINT_H_

#include <chrono>
#include <memory>

#include "ravodur/endpoint.h"
#include "ravodur/host.h"

namespace ravodur {

enum class TcpConnect {
  // The send that connects waits for the connection, at most
  // connect_timeout; a connect that fails or times out raises Error.
  kWaits,
  // For a host's own loop: the send that connects starts the connect and
  // returns, and the request goes out once the connection is made. The
  // pump must watch the endpoint for writability while it connects (its
  // Interests() hold kWritable; the poll pump and the collector's do). A
  // connect that fails is reported through SocketError; one that has not
  // ended is dropped by Close (the exchange's deadline). The host's address
  // is resolved once, on the first connect.
  kInBackground,
};

// Connects on the first send after it is aimed (and again after Close or a
// failure); raises Error (system category) when the connection or the send
// fails. A peer that closes or resets the connection is reported through
// SocketError (ECONNRESET) and the connection is dropped.
std::unique_ptr<Endpoint> MakeTcpEndpoint(EventPump& pump,
                                          std::chrono::milliseconds connect_timeout,
                                          TcpConnect connect = TcpConnect::kWaits);

}  // namespace ravodur

#endif  // RAVODUR_TRANSPORT_TCP_ENDPOINT_H_
